/*
 * A reader thread reads the ALSA capture device one period at a time and dates each frame from the
 * device status on the monotonic clock. It hands the frames' levels to the base class's ring, then
 * collects them under the mutex. start sets up the device before the thread runs, and the
 * destructor stops and joins the thread before closing the device.
 */
#include "tests/support/TestAlsaCapture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <alsa/asoundlib.h>

namespace {

const unsigned int kChannels = 2;
const unsigned int kPeriodMicroseconds = 10000;
const unsigned int kBufferMicroseconds = 200000;  // room for a reader woken late

}  // namespace

TestAlsaCapture::~TestAlsaCapture() {
  stopping_ = true;
  if (reader_.joinable()) reader_.join();
  if (pcm_ != nullptr) snd_pcm_close(pcm_);
}

bool TestAlsaCapture::start() {
  // Calling start again once started does nothing.
  if (pcm_ != nullptr) return true;
  int error = snd_pcm_open(&pcm_, device_.c_str(), SND_PCM_STREAM_CAPTURE, 0);
  if (error == 0) {
    error = snd_pcm_set_params(pcm_, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                               kChannels, rate_, 0, kBufferMicroseconds);
  }
  snd_pcm_uframes_t buffer = 0;
  snd_pcm_uframes_t period = 0;
  if (error == 0) error = snd_pcm_get_params(pcm_, &buffer, &period);
  // The period is at least 10 ms of frames: 480 at 48000 Hz, whenever the driver's period is
  // smaller.
  periodFrames_ = std::max<snd_pcm_uframes_t>(period, rate_ * kPeriodMicroseconds / 1000000);
  // Time stamps on the steady clock's time line.
  snd_pcm_sw_params_t* software;
  snd_pcm_sw_params_alloca(&software);
  if (error == 0) error = snd_pcm_sw_params_current(pcm_, software);
  if (error == 0) error = snd_pcm_sw_params_set_tstamp_mode(pcm_, software, SND_PCM_TSTAMP_ENABLE);
  if (error == 0) {
    error = snd_pcm_sw_params_set_tstamp_type(pcm_, software, SND_PCM_TSTAMP_TYPE_MONOTONIC);
  }
  if (error == 0) error = snd_pcm_sw_params(pcm_, software);
  if (error == 0) error = snd_pcm_start(pcm_);
  // Any failed step closes the device and clears pcm_, so a later start can try again.
  if (error != 0) {
    std::fprintf(stderr, "capture of %s: %s\n", device_.c_str(), snd_strerror(error));
    if (pcm_ != nullptr) snd_pcm_close(pcm_);
    pcm_ = nullptr;
    return false;
  }
  // The thread starts only after periodFrames_ is set, since read sizes its buffers from it.
  reader_ = std::thread(&TestAlsaCapture::read, this);
  return true;
}

void TestAlsaCapture::read() {
  std::vector<int16_t> samples(periodFrames_ * kChannels);
  std::vector<Frame> block(periodFrames_);
  snd_pcm_status_t* status;
  snd_pcm_status_alloca(&status);
  while (!stopping_) {
    const snd_pcm_sframes_t got = snd_pcm_readi(pcm_, samples.data(), periodFrames_);
    if (got < 0) {
      // A failed read counts a whole period as dropped, then recovers the device and restarts it.
      countDropped(periodFrames_);
      snd_pcm_recover(pcm_, static_cast<int>(got), 1);
      snd_pcm_start(pcm_);
      continue;
    }
    // Frames that cannot be dated are not fed.
    if (snd_pcm_status(pcm_, status) != 0) continue;
    snd_htimestamp_t stamp;
    snd_pcm_status_get_htstamp(status, &stamp);
    // The frame after the last one read came in at the stamp less what waits unread.
    const int64_t next = int64_t{stamp.tv_sec} * 1000000000 + stamp.tv_nsec -
                         static_cast<int64_t>(snd_pcm_status_get_avail(status)) * 1000000000 / rate_;
    for (snd_pcm_sframes_t i = 0; i < got; ++i) {
      float level = 0.0f;
      for (unsigned int c = 0; c < kChannels; ++c) {
        level = std::max(level, std::abs(samples[i * kChannels + c]) / 32768.0f);
      }
      // Frame i lies got - i frames before next. With 480 frames read, the first is 10 ms earlier
      // and the last is one frame earlier.
      block[i] = Frame{next - (got - i) * int64_t{1000000000} / rate_, level};
    }
    feed(block.data(), static_cast<size_t>(got));
    std::lock_guard<std::mutex> lock(mutex_);
    // Collecting after every period keeps the ring from filling.
    collect();
  }
}
