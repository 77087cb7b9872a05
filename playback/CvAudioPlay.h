// The metronome's click player. Plays one raw audio file for a given time: the file's
// bytes, from the first (a wave header too), as interleaved signed 16-bit
// little-endian stereo frames at 22050 Hz, into the platform's sound output (which
// converts them to its own rate once, when the click is loaded). One thread uses an
// object at a time (the metronome's).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class CvAudioPlay {
 public:
  explicit CvAudioPlay(const std::string& path);
  ~CvAudioPlay();  // closes an open file
  CvAudioPlay(const CvAudioPlay&) = delete;
  CvAudioPlay& operator=(const CvAudioPlay&) = delete;

  // Opens path for binary reading; false when it cannot (logged by the caller).
  bool OpenFile();
  void CloseFile();  // no-op when nothing is open
  // Hands the open file to the sound output to sound from soundAt for `duration` ms
  // (a longer click is cut off then) and returns at once, so that the next click can be
  // queued while this one waits for its instant: an output with a long latency needs
  // clicks queued up to a beat or more ahead. Also stops the earlier clicks whose time
  // is over. Without an open file it plays nothing. No audio output: logs ERROR
  // "[CvAudioPlay] no audio device found". Any other failure: logs ERROR
  // "[CvAudioPlay] error when playing audio file %s" with what failed.
  void Play();
  // Stops every click still sounding or waiting for its instant: at a stop of the
  // performance, and once the last click's time is over.
  void StopClicks();

  std::string path;
  int32_t sampleRate = 22050;  // frames per second of the file
  int32_t duration = 0;        // ms each click may sound, from its instant
  // When the file's first frame is to sound; it is placed on the output frame of that
  // instant. Unset or past: at once.
  std::chrono::steady_clock::time_point soundAt{};
  std::FILE* file = nullptr;  // open while a click may be played

 private:
  struct Click {
    uint32_t id;
    std::chrono::steady_clock::time_point endsAt;
  };
  void StopClicksEndedBy(std::chrono::steady_clock::time_point instant);
  std::vector<Click> clicks_;  // handed over and not stopped yet, oldest first
};
