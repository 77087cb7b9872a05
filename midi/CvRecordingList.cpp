/*
 * Keeps key presses posted by the input callback. post puts each one on a bounded lock-free queue
 * and wakes the delivery thread, which records it into events_ under mutex_. Every reader calls
 * deliver first, taking deliverMutex_ before mutex_, so whatever was posted before the read is in
 * the result. Device-test presses replace the list; song presses are appended.
 */
#include "midi/CvRecordingList.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "midi/CvMidiState.h"
#include "platform/platform.h"
#include "service/CvLog.h"

CvRecordingList g_recording_list;

namespace {

// A key whose wake-up was missed waits at most this long for the delivery thread.
const std::chrono::milliseconds kDeliveryPoll(20);

}  // namespace

bool CvRecordingList::post(const CvKeyArrival& arrival) {
  // When the queue already holds 4096, the press is counted as lost rather than waited on, because
  // the callback must not block.
  if (!arrivals_.bounded_push(arrival)) {
    lost_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // post never takes postedMutex_, so this wake-up can be missed; the 20 ms poll in the delivery
  // loop covers that case.
  posted_.notify_one();
  return true;
}

bool CvRecordingList::startDelivery() {
  try {
    std::thread([this] {
      platform::nameThread("cv-key-record");
      while (true) {
        {
          std::unique_lock<std::mutex> lock(postedMutex_);
          // This returns at once if presses are queued, otherwise after a notify or 20 ms. The
          // lock is released before deliver runs.
          posted_.wait_for(lock, kDeliveryPoll, [this] { return !arrivals_.empty(); });
        }
        deliver();
      }
    }).detach();
    return true;
  } catch (const std::system_error&) {
    // No thread to be had (a task or memory limit): the readers record what came.
    return false;
  }
}

void CvRecordingList::record(const CvKeyArrival& arrival) {
  cvlog::info("application_current_action = %d\n", arrival.action);
  if (!arrival.complete) {
    cvlog::info("CvMidiRecording::RecordingCallback ...ERROR WHEN GOT MIDI MESSAGE");
    return;
  }
  // A Note On with velocity 0 is a key release and is not recorded.
  if (arrival.velocity == 0) return;
  CvMidiEvent event;
  event.status = arrival.status;
  // The callback posts only 0x90..0x9F, so for example 0x93 gives channel 3.
  event.channel = static_cast<uint8_t>(arrival.status - 0x90);
  event.note = arrival.note;
  event.velocity = arrival.velocity;
  event.bytes = {arrival.status, arrival.note, arrival.velocity};
  event.time = arrival.time;
  cvlog::info("CvMidiRecording::RecordingCallback: INSERT EVENT TO RECORDING LIST");
  if (arrival.action == ACTION_TEST_DEVICE) {
    replaceWithTestNote(event, arrival.arrivedAt);
  } else {
    append(event);
  }
}

void CvRecordingList::deliver() {
  std::lock_guard<std::mutex> lock(deliverMutex_);
  CvKeyArrival arrival;
  while (arrivals_.pop(arrival)) record(arrival);
  // exchange(0) reads and resets the count in one step, so a post that fails meanwhile is reported
  // by the next delivery.
  if (const uint64_t lost = lost_.exchange(0)) {
    cvlog::warn("[CvRecordingList] %s key presses were lost: they came faster than they "
                "could be recorded",
                lost);
  }
}

void CvRecordingList::clear() {
  // Keys posted before clear are delivered first, so they are discarded too instead of being
  // appended afterwards.
  deliver();
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

void CvRecordingList::append(const CvMidiEvent& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(event);
}

void CvRecordingList::replaceWithTestNote(const CvMidiEvent& event,
                                          const boost::posix_time::ptime& arrivedAt) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
  g_last_test_note_time.store(arrivedAt);
  events_.push_back(event);
}

bool CvRecordingList::firstTestNote(CvMidiEvent* event,
                                    boost::posix_time::ptime* arrivedAt) {
  deliver();
  std::lock_guard<std::mutex> lock(mutex_);
  *arrivedAt = g_last_test_note_time.load();
  if (events_.empty()) return false;
  *event = events_.front();
  return true;
}

std::vector<CvMidiEvent> CvRecordingList::snapshot() {
  deliver();
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}
