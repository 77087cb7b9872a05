#include "platform/linux/sound_stream.h"

#include <algorithm>
#include <condition_variable>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <log4cpp/Category.hh>

#include "platform/linux/pipewire_output.h"
#include "platform/linux/sound_output.h"
#include "platform/platform.h"

namespace platform {

namespace {

const unsigned int kChannels = 2;
const unsigned int kBufferFrames = 256;  // a request: JACK uses its own period
const char* const kStreamName = "pianocorvida";
const std::chrono::seconds kIdleBeforeClose{3};
const std::chrono::milliseconds kIdleCheckInterval{250};
// A stream that stopped while sources are busy is tried again at most this often.
const std::chrono::seconds kReopenInterval{1};
// A running stream not served for this long (and several periods) has stopped.
const std::chrono::milliseconds kStallTime{500};
// An output that has not opened within this (or within kOpenCycles of a JACK server's
// cycles, when that is longer) is given up on for now.
const std::chrono::milliseconds kOpenTime{2000};
const int kOpenCycles = 32;


log4cpp::Category& category() { return log4cpp::Category::getInstance("<pianocorvida>"); }

}  // namespace

struct SoundStream::Opening {
  SoundStream* stream = nullptr;
  SoundOutput output;
  // One of them, made and opened by the try's thread.
  std::unique_ptr<RtAudio> audio;
  std::unique_ptr<PipeWireOutput> pipeWire;
  unsigned int bufferFrames = kBufferFrames;
  std::string failure;  // why it did not open; empty when it did
  std::mutex mutex;     // guards finished and dropped
  std::condition_variable finishedChanged;
  bool finished = false;
  bool dropped = false;  // nobody will take it: its thread closes it when it opens
  std::atomic<bool> live{false};  // taken as the stream that plays: the callback renders

  bool isOpen() const {
    return pipeWire ? pipeWire->isOpen() : audio && audio->isStreamOpen();
  }
  // The latency the output reports now, in frames.
  unsigned int reportedLatency() const {
    if (pipeWire) return pipeWire->latencyFrames();
    return static_cast<unsigned int>(std::max(0L, audio->getStreamLatency()));
  }
  // Closes the stream; why that failed, or empty.
  std::string close() {
    try {
      if (pipeWire) pipeWire->close();
      if (audio && audio->isStreamOpen()) audio->closeStream();
    } catch (const std::exception& error) {
      return error.what();  // nothing plays through it either way
    }
    return std::string();
  }
};

SoundStream& SoundStream::instance() {
  static SoundStream* stream = new SoundStream;
  return *stream;
}

void SoundStream::add(SoundSource* source) {
  std::lock_guard<std::mutex> lock(addMutex_);
  const size_t count = sourceCount_.load();
  if (count == kMaxSources) throw std::logic_error("more sound sources than the stream mixes");
  sources_[count].store(source);
  sourceCount_.store(count + 1, std::memory_order_release);
}

int SoundStream::render(void* output, void*, unsigned int frames, double, RtAudioStreamStatus,
                        void* self) {
  const Opening& opening = *static_cast<const Opening*>(self);
  // ALSA's library measures what the device holds after every write (at open it knows
  // nothing yet, and says 0): the frames now ahead of this period's first.
  const long measured = opening.output.api == RtAudio::LINUX_ALSA ? opening.reportedLatency() : 0;
  mix(opening, static_cast<float*>(output), frames, Clock::now(), measured > 0 ? measured : -1);
  return 0;
}

void SoundStream::renderCycle(float* samples, unsigned int frames, Clock::time_point cycleAt,
                              unsigned int latencyFrames, void* self) {
  mix(*static_cast<const Opening*>(self), samples, frames, cycleAt, latencyFrames);
}

void SoundStream::mix(const Opening& opening, float* samples, unsigned int frames,
                      Clock::time_point now, long measuredLatency) {
  std::fill(samples, samples + frames * kChannels, 0.0f);
  if (!opening.live.load(std::memory_order_acquire)) return;
  SoundStream& stream = *opening.stream;
  stream.lastServed_.store(now.time_since_epoch().count());
  if (measuredLatency >= 0) stream.latencyFrames_.store(static_cast<uint32_t>(measuredLatency));
  stream.clock_.setLatency(stream.latencyFrames_.load());
  const Clock::time_point heardAt = stream.clock_.nextFrameHeardAt(now);
  const size_t count = stream.sourceCount_.load(std::memory_order_acquire);
  for (size_t i = 0; i < count; ++i) {
    stream.sources_[i].load(std::memory_order_relaxed)->mixInto(samples, frames,
                                                                stream.rate_.load(), heardAt);
  }
  stream.clock_.rendered(frames);
  for (unsigned int i = 0; i < frames * kChannels; ++i) {
    samples[i] = std::max(-1.0f, std::min(1.0f, samples[i]));
  }
}

uint32_t SoundStream::microseconds(uint64_t frames) const {
  const unsigned int rate = rate_.load();
  return rate == 0 ? 0 : static_cast<uint32_t>(frames * 1000000 / rate);
}

uint32_t SoundStream::leadMicroseconds() const {
  return microseconds(uint64_t{latencyFrames_.load()} + periodFrames_.load());
}

uint32_t SoundStream::latencyMicroseconds() const { return microseconds(latencyFrames_.load()); }

void SoundStream::onError(RtAudioError::Type type, const std::string& text) {
  // Called by the audio library on its own threads, or inside its calls made under
  // streamMutex_: the text is kept for the WARN line of a stream that stopped.
  (void)type;
  SoundStream& stream = instance();
  std::lock_guard<std::mutex> lock(stream.errorMutex_);
  stream.lastError_ = text;
}

std::string SoundStream::takeLastError() {
  std::lock_guard<std::mutex> lock(errorMutex_);
  std::string text = lastError_.empty() ? "no error given" : lastError_;
  lastError_.clear();
  return text;
}

bool SoundStream::stalled() const {
  const Clock::time_point now = Clock::now();
  const Clock::duration limit = std::max<Clock::duration>(
      kStallTime, std::chrono::microseconds(8 * microseconds(periodFrames_.load())));
  const Clock::time_point served{Clock::duration(lastServed_.load())};
  return now - opened_ > limit && now - served > limit;
}

void SoundStream::closeStream() {
  const std::string failure = running_ ? running_->close() : std::string();
  if (!failure.empty()) {
    category().warn("[SoundOutput] closing the sound output: %s", failure.c_str());
  }
  running_.reset();  // the next opening asks the system again
  rate_.store(0);
  if (givenUp_) {
    bool finished;
    {
      std::lock_guard<std::mutex> lock(givenUp_->mutex);
      finished = givenUp_->finished;
      givenUp_->dropped = true;
    }
    if (finished) givenUp_->close();
    givenUp_.reset();
  }
}

void SoundStream::open(const std::shared_ptr<Opening>& opening) {
  nameThread("sound open");
  const SoundOutput& output = opening->output;
  try {
    if (output.pipeWire) {
      opening->pipeWire.reset(new PipeWireOutput(
          &SoundStream::renderCycle, opening.get(),
          [](const std::string& text) { onError(RtAudioError::WARNING, text); }));
      opening->pipeWire->open(kStreamName, output.rate);
      opening->bufferFrames = opening->pipeWire->periodFrames();
    } else {
      openRtAudio(*opening);
    }
  } catch (const std::exception& error) {
    opening->failure = error.what();
  }
  bool dropped;
  {
    std::lock_guard<std::mutex> lock(opening->mutex);
    opening->finished = true;
    dropped = opening->dropped;
  }
  opening->finishedChanged.notify_all();
  if (!opening->failure.empty() || dropped) opening->close();
}

void SoundStream::openRtAudio(Opening& opening) {
  const SoundOutput& output = opening.output;
  opening.audio.reset(new RtAudio(output.api));
  RtAudio::StreamParameters parameters;
  if (!findOutputDevice(*opening.audio, output, parameters.deviceId)) {
    throw RtAudioError("no audio output device");
  }
  parameters.nChannels = kChannels;
  RtAudio::StreamOptions options;
  options.flags = RTAUDIO_MINIMIZE_LATENCY;
  options.streamName = kStreamName;
  opening.audio->openStream(&parameters, nullptr, RTAUDIO_FLOAT32, output.rate,
                            &opening.bufferFrames, &SoundStream::render, &opening,
                            &options, &SoundStream::onError);
  opening.audio->startStream();
}

bool SoundStream::stopped() const {
  return !running_ || !running_->isOpen() || stalled();
}

unsigned int SoundStream::acquire() {
  std::lock_guard<std::mutex> lock(streamMutex_);
  return openWhenStopped();
}

unsigned int SoundStream::openWhenStopped() {
  if (running_ && running_->isOpen()) {
    if (!stalled()) return rate_.load();
    category().warn("[SoundOutput] the sound output stopped playing (%s): opening it again",
                    takeLastError().c_str());
    closeStream();
  } else if (running_) {
    // The audio library closed it itself: its server went away.
    category().warn("[SoundOutput] the sound output was closed (%s): opening it again",
                    takeLastError().c_str());
    running_.reset();
    rate_.store(0);
  }
  std::shared_ptr<Opening> opening;
  if (givenUp_) {
    // The last try was given up on: no other is made until the output lets go of it,
    // and one that opened after all is taken now.
    std::lock_guard<std::mutex> openingLock(givenUp_->mutex);
    if (!givenUp_->finished) return 0;
    if (givenUp_->failure.empty()) opening = givenUp_;
  }
  givenUp_.reset();
  takeLastError();

  if (!opening) {
    SoundOutput output = chooseSoundOutput();
    if (output.api == RtAudio::UNSPECIFIED || output.rate == 0) return 0;
    opening = std::make_shared<Opening>();
    opening->stream = this;
    opening->output = output;
    try {
      std::thread([opening] { open(opening); }).detach();
    } catch (const std::system_error& error) {
      category().warn("[SoundOutput] no audio output: %s", error.what());
      return 0;
    }
    // A JACK server's clients open over many of its cycles: long periods take longer.
    const Clock::duration openTime = std::max<Clock::duration>(
        kOpenTime, kOpenCycles * std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(
                                         static_cast<double>(output.periodFrames) / output.rate)));
    std::unique_lock<std::mutex> openingLock(opening->mutex);
    if (!opening->finishedChanged.wait_for(openingLock, openTime,
                                           [&] { return opening->finished; })) {
      givenUp_ = opening;
      category().warn("[SoundOutput] no audio output: the output did not open within %lld ms; "
                      "it is taken once it answers",
                      static_cast<long long>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(openTime).count()));
      return 0;
    }
  }
  if (!opening->failure.empty()) {
    category().warn("[SoundOutput] no audio output: %s", opening->failure.c_str());
    return 0;
  }
  const SoundOutput& output = opening->output;

  const unsigned int rate = output.rate;
  const unsigned int bufferFrames = opening->bufferFrames;
  rate_.store(rate);
  opened_ = Clock::now();
  unsigned int latency = opening->reportedLatency();
  if (output.api == RtAudio::LINUX_PULSE && !output.pipeWire) {
    // RtAudio's Pulse streams report no latency: the server says what it buffers.
    pulseStreamLatency(kStreamName, rate, latency);
  }
  latencyFrames_.store(latency);
  periodFrames_.store(bufferFrames);
  clock_.start(rate, bufferFrames, latency);
  running_ = opening;
  opening->live.store(true, std::memory_order_release);
  category().info("[SoundOutput] stream open: %u Hz, %u frames per period, output latency %u frames (%.1f ms)",
                  rate, bufferFrames, latency, 1000.0 * latency / rate);
  if (!watching_) {
    watching_ = true;
    std::thread([this] { watch(); }).detach();
  }
  return rate;
}

void SoundStream::watch() {
  nameThread("sound watch");
  Clock::time_point lastBusy = Clock::now();
  Clock::time_point lastTry{};
  while (true) {
    std::this_thread::sleep_for(kIdleCheckInterval);
    // Outside streamMutex_: following a new rate may load a SoundFont.
    const size_t count = sourceCount_.load(std::memory_order_acquire);
    const unsigned int rate = rate_.load();
    for (size_t i = 0; i < count; ++i) sources_[i].load()->tend(rate);
    std::lock_guard<std::mutex> streamLock(streamMutex_);
    bool busy = false;
    for (size_t i = 0; i < count; ++i) busy = sources_[i].load()->busy() || busy;
    const Clock::time_point now = Clock::now();
    if (busy) {
      lastBusy = now;
      if (stopped() && now - lastTry >= kReopenInterval) {
        lastTry = now;
        openWhenStopped();
      }
      continue;
    }
    if (now - lastBusy < kIdleBeforeClose) continue;
    closeStream();
    watching_ = false;
    return;
  }
}

}  // namespace platform
