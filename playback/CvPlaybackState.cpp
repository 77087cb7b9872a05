/*
 * Holds the shared playback flags and a performance counter, and ties them to one mutex and
 * condition variable so that sleepers wake as soon as a flag or the state changes.
 * StartPlayingMusic hands out a new number, and each activity keeps that number and compares it
 * with the latest through IsPlaying or IsLatestPerformance. The play command sleeps in
 * WaitForStartTime while the state is WAITING_STATE; SetStopState or CallOffWaitingPerformance
 * change it and wake that sleeper. StopPlayingMusic wakes the activities sleeping in
 * WaitWhilePlaying.
 */
#include "playback/CvPlaybackState.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "midi/CvMidiState.h"
#include "platform/platform.h"

std::atomic<bool> IS_PLAY_MUSIC{false};
std::atomic<int> playing_midi_state{STOP_STATE};
std::atomic<int32_t> g_play_latency_ms{0};
std::atomic<bool> g_play_latency_ready{false};
std::atomic<int32_t> g_count_off_late_ms{0};

std::chrono::microseconds SoundQueueAhead() {
  const std::chrono::microseconds lead(platform::soundOutputLeadMicroseconds());
  // The device's lead plus the margin, kept within the two bounds: a lead of 200 ms gives 260 ms,
  // and a lead of 0 gives 60 ms, raised to 150 ms.
  return std::clamp<std::chrono::microseconds>(lead + kSoundQueueMargin, kSoundQueueAhead,
                                               kLongestSoundQueue);
}

namespace {

std::atomic<uint64_t> g_latest_performance{0};

// Wakes the sleepers of WaitWhilePlaying and WaitForStartTime. The flag and the state
// change under the mutex, so a sleeper that has just checked them cannot miss the
// notification.
std::mutex g_wake_mutex;
std::condition_variable g_wake;

}  // namespace

uint64_t StartPlayingMusic() {
  std::lock_guard<std::mutex> lock(g_wake_mutex);
  // fetch_add returns the old count, so the first performance is 1, and an activity holding 0
  // never matches once any performance has started.
  uint64_t performance = g_latest_performance.fetch_add(1) + 1;
  IS_PLAY_MUSIC.exchange(true);
  return performance;
}

void StopPlayingMusic() {
  {
    std::lock_guard<std::mutex> lock(g_wake_mutex);
    IS_PLAY_MUSIC.exchange(false);
  }
  // Notified after the lock is released; the write made under the lock already keeps a sleeper
  // from missing it.
  g_wake.notify_all();
}

bool PerformanceUnderWay() {
  int state = playing_midi_state.load();
  return state == WAITING_STATE || state == PLAYING_STATE;
}

void SetStopState() {
  {
    std::lock_guard<std::mutex> lock(g_wake_mutex);
    playing_midi_state.exchange(STOP_STATE);
  }
  g_wake.notify_all();
}

bool CallOffWaitingPerformance() {
  bool calledOff;
  {
    std::lock_guard<std::mutex> lock(g_wake_mutex);
    int waiting = WAITING_STATE;
    // Swaps only out of WAITING_STATE; from any other state nothing changes and nobody is woken.
    calledOff = playing_midi_state.compare_exchange_strong(waiting, STOP_STATE);
  }
  if (calledOff) g_wake.notify_all();
  return calledOff;
}

bool WaitForStartTime(std::chrono::steady_clock::time_point start) {
  std::unique_lock<std::mutex> lock(g_wake_mutex);
  // wait_until returns the predicate's last value, so it returns true only on timeout while still
  // waiting; a call-off gives false.
  return !g_wake.wait_until(lock, start,
                            [] { return playing_midi_state.load() != WAITING_STATE; });
}

bool IsPlaying(uint64_t performance) {
  return IS_PLAY_MUSIC.load() && g_latest_performance.load() == performance;
}

bool IsLatestPerformance(uint64_t performance) {
  return g_latest_performance.load() == performance;
}

void StopCaptureOf(uint64_t performance) {
  // A later performance keeps its capture mode; only the latest one may reset it.
  if (IsLatestPerformance(performance)) application_current_action.exchange(ACTION_IDLE);
}

bool WaitWhilePlaying(uint64_t performance, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(g_wake_mutex);
  g_wake.wait_until(lock, deadline, [performance] { return !IsPlaying(performance); });
  // Checked again after waking, so a deadline reached while still playing gives true.
  return IsPlaying(performance);
}
