// The learner's recorded key presses (g_recording_list), in arrival order. The MIDI
// input callback posts them, which neither waits, allocates nor logs (on JACK it runs
// in the server's cycle); the list's delivery thread logs and records them, and every
// reader first records what is still on its way, so nothing posted before a read is
// missing from it. Commands, the count-off and the port monitor read and empty it.
// Every operation but post takes the list's own mutex, so any thread may call any.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/lockfree/queue.hpp>

// One recorded note. A record with velocity 0 stands for "no event" where one is
// returned by value.
struct CvMidiEvent {
  int32_t time = 0;     // ms since the recording started, less the count-off offset
  uint8_t status = 0;   // 0x90..0x9F, Note On
  uint8_t channel = 0;  // status & 0x0F
  int32_t note = 0;
  int32_t velocity = 0;
  std::vector<unsigned char> bytes;  // the whole MIDI message
};

// A Note On as the input callback saw it, dated there.
struct CvKeyArrival {
  int action = 0;         // the capture mode when it came
  bool complete = false;  // false: a Note On without its note and velocity
  uint8_t status = 0;
  uint8_t note = 0;
  uint8_t velocity = 0;
  int32_t time = 0;  // as CvMidiEvent::time
  boost::posix_time::ptime arrivedAt;
};

class CvRecordingList {
 public:
  // The input callback's way in; false when the way is full (nobody has recorded
  // for thousands of keys): the key is lost, and the next delivery logs how many were.
  bool post(const CvKeyArrival& arrival);
  // Starts the thread that records posted keys as they come, by the port monitor;
  // false when the system gave no thread (try again later; readers record meanwhile).
  bool startDelivery();

  void clear();
  void append(const CvMidiEvent& event);

  // Device-test capture: the list keeps only event, and g_last_test_note_time
  // becomes arrivedAt, both under the list's lock.
  void replaceWithTestNote(const CvMidiEvent& event, const boost::posix_time::ptime& arrivedAt);

  // The first record and the time of the latest test note, read together. False when
  // the list is empty.
  bool firstTestNote(CvMidiEvent* event, boost::posix_time::ptime* arrivedAt);

  std::vector<CvMidiEvent> snapshot();

 private:
  // Logs and records every key posted so far, in order.
  void deliver();
  void record(const CvKeyArrival& arrival);  // deliverMutex_ held

  std::mutex deliverMutex_;  // deliverers among themselves, taken before mutex_
  std::mutex mutex_;
  std::vector<CvMidiEvent> events_;  // guarded by mutex_
  boost::lockfree::queue<CvKeyArrival, boost::lockfree::capacity<4096>> arrivals_;
  std::atomic<uint64_t> lost_{0};  // posts that found arrivals_ full, not logged yet
  std::mutex postedMutex_;                   // for the delivery thread's wait only
  std::condition_variable posted_;
};

extern CvRecordingList g_recording_list;
