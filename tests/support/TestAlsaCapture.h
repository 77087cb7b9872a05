// Records an ALSA capture device: on the virtual machine's loopback card, the other
// side of the device the service plays to, so what a learner without a sound server
// hears. Opened before anything plays, it sets the loopback's format (16-bit stereo
// at the given rate) and the player's side converts to it.
//
// Frame times come from the driver: after each read, the device's status says how
// many frames wait unread at its time stamp (CLOCK_MONOTONIC, the steady clock's), so
// the frames read are dated back from it, each on the instant the loopback took it from
// the player's side, which is when a sound card would have played it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "tests/support/TestAudioCapture.h"

typedef struct _snd_pcm snd_pcm_t;

class TestAlsaCapture : public TestAudioCapture {
 public:
  TestAlsaCapture(std::string device, uint32_t rate) : device_(std::move(device)) {
    rate_ = rate;
  }
  ~TestAlsaCapture() override;  // ends the recording

  // Opens the device and starts the reader; false, with the reason on standard error,
  // when the device refused.
  bool start() override;

 private:
  void read();  // the reader thread

  std::string device_;
  snd_pcm_t* pcm_ = nullptr;
  unsigned long periodFrames_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};
