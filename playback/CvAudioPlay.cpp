/*
 * Plays metronome clicks on the platform's raw sound output, keeping each handed-over click's id
 * and end time so that each Play first stops the clicks already over and StopClicks stops the
 * rest.
 */
#include "playback/CvAudioPlay.h"

#include <algorithm>

#include "platform/platform.h"
#include "service/CvLog.h"

CvAudioPlay::CvAudioPlay(const std::string& path) : path(path) {}

CvAudioPlay::~CvAudioPlay() { CloseFile(); }

bool CvAudioPlay::OpenFile() {
  // Closing first keeps a second OpenFile from leaving the earlier handle open.
  CloseFile();
  file = std::fopen(path.c_str(), "rb");
  return file != nullptr;
}

void CvAudioPlay::CloseFile() {
  if (file == nullptr) return;
  std::fclose(file);
  file = nullptr;
}

void CvAudioPlay::Play() {
  const auto now = std::chrono::steady_clock::now();
  StopClicksEndedBy(now);
  if (file == nullptr) return;  // no click to play: the beat still comes
  uint32_t click = 0;
  platform::RawSound sound;
  sound.path = path;
  sound.rate = static_cast<uint32_t>(sampleRate);
  sound.at = soundAt;
  uint32_t code = platform::playRawSound(sound, click);
  if (code == platform::kWaveNoDevice) {
    cvlog::error("[CvAudioPlay] no audio device found");
    return;
  }
  if (code != 0) {
    cvlog::error("[CvAudioPlay] error when playing audio file %s",
                 "the sound output refused the click (code " + std::to_string(code) + ")");
    return;
  }
  // An unset or past soundAt sounds at once, so the end counts from now: a duration of 500 ends
  // 500 ms from now.
  clicks_.push_back(Click{click, std::max(soundAt, now) + std::chrono::milliseconds(duration)});
}

void CvAudioPlay::StopClicks() { StopClicksEndedBy(std::chrono::steady_clock::time_point::max()); }

void CvAudioPlay::StopClicksEndedBy(std::chrono::steady_clock::time_point instant) {
  auto ended = clicks_.begin();
  // Stops at the first click not yet over: with ends at 100 and 600 ms and an instant of 300, only
  // the first is stopped.
  for (; ended != clicks_.end() && ended->endsAt <= instant; ++ended) {
    platform::stopRawSound(ended->id);
  }
  clicks_.erase(clicks_.begin(), ended);
}
