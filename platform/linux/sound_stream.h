// The one output stream every sound of the service is mixed into: the count-off words,
// the metronome's clicks and the built-in synthesizer. It opens on the output that
// chooseSoundOutput picks when a source needs it, runs at that output's own rate, and
// closes once every source has been idle for a few seconds, so an idle service keeps
// no audio client. A stream that stopped being served (a server restart, a JACK
// buffer-size change, a device gone) is opened anew, with a WARN line saying what
// happened, at the next sound or, while any source is busy, by the stream's own watch
// within a second or so.
//
// The stream's clock (StreamClock) is the performance's: a frame's instant on the
// steady clock is read off the frames rendered and the latency the output reports, so
// every source places its sounds on the frame that is heard at their instant. On
// PipeWire (PipeWireOutput) the periods are dated by the graph's own cycle times.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <RtAudio.h>

#include "platform/linux/sound_output.h"
#include "platform/linux/stream_clock.h"

namespace platform {

// Something that sounds through the stream. Sources live for the whole process.
class SoundSource {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~SoundSource() = default;
  // Adds its sound to frames of interleaved stereo output at rate, whose first frame
  // is heard at startsAt (the output's latency included), each next frame 1/rate later.
  // Runs on the audio thread: short, and without waiting long.
  virtual void mixInto(float* output, unsigned int frames, unsigned int rate,
                       Clock::time_point startsAt) = 0;
  // True while it has something to sound, or holds the stream open. The stream's
  // watch asks, on its own thread.
  virtual bool busy() = 0;
  // What the audio thread leaves to others (logging what it noted, freeing what it let
  // go, following a stream opened at another rate), done by the stream's watch on its
  // own thread about four times a second while a stream may run; rate is the running
  // stream's, 0 while none runs.
  virtual void tend(unsigned int rate) = 0;
};

class SoundStream {
 public:
  using Clock = std::chrono::steady_clock;

  // The process's stream; never destroyed (the process ends while sounds may play).
  static SoundStream& instance();

  // Registers a source, once; it is mixed from then on.
  void add(SoundSource* source);

  // Makes sure the stream runs, opening it (or, when it stopped being served, opening it
  // anew); the rate it runs at, or 0 when no output could be had. Any thread but the
  // audio thread; sources call it before they have something to sound.
  unsigned int acquire();

  // The running stream's rate, 0 while none runs. Any thread.
  unsigned int rate() const { return rate_.load(); }

  // How long after it is rendered the running stream's sound is heard, as its output
  // reports it; 0 while no stream runs. Any thread.
  uint32_t latencyMicroseconds() const;
  // The latency plus one period: how far ahead a sound must come to be placed on its
  // frame. Any thread.
  uint32_t leadMicroseconds() const;

 private:
  SoundStream() = default;
  struct Opening;
  // The audio thread's period, from RtAudio or from a PipeWire cycle (which says when
  // it began and how far the device is); both mix the sources through mix().
  static int render(void* output, void* input, unsigned int frames, double streamTime,
                    RtAudioStreamStatus status, void* self);
  static void renderCycle(float* samples, unsigned int frames, Clock::time_point cycleAt,
                          unsigned int latencyFrames, void* self);
  // now: when the period began; measuredLatency: the output's latency in frames as
  // measured for this period, below 0 where the output measured none.
  static void mix(const Opening& opening, float* samples, unsigned int frames,
                  Clock::time_point now, long measuredLatency);
  static void onError(RtAudioError::Type type, const std::string& text);
  bool stalled() const;  // streamMutex_ held
  bool stopped() const;  // streamMutex_ held: none runs, the library closed it, or stalled
  void closeStream();    // streamMutex_ held
  // acquire() with streamMutex_ held.
  unsigned int openWhenStopped();
  // While a source is busy, opens anew a stream that stopped, whoever is sounding (with
  // the metronome off nothing else would, and the accompaniment would stay silent to
  // the end of the song); closes the stream once every source has been idle a while.
  void watch();

  // One try at opening the output, made on a thread of its own: a sound server that
  // answers but never plays (a Pulse server whose session manager is gone) can hold
  // the audio library for half a minute, and a count-off cannot wait that long. The
  // callback is given the try and renders only once the try is taken (live). A try
  // given up on is taken by the next acquire once it opened; when the stream closes
  // first, its own thread closes it whenever the library lets go of it.
  static void open(const std::shared_ptr<Opening>& opening);
  static void openRtAudio(Opening& opening);

  // Opening and closing; never taken by the audio thread.
  std::mutex streamMutex_;
  std::shared_ptr<Opening> running_;  // the stream that plays, with its RtAudio
  std::shared_ptr<Opening> givenUp_;  // the last try given up on, until taken or dropped
  bool watching_ = false;             // the watch thread runs

  // The audio library's last word on the stream; it may speak on threads of its own.
  std::mutex errorMutex_;
  std::string lastError_;
  std::string takeLastError();

  // Sources are only ever added, so the audio thread reads them without a lock: a
  // source is stored before the count that covers it (release/acquire).
  static const size_t kMaxSources = 4;
  std::mutex addMutex_;  // adders among themselves
  std::array<std::atomic<SoundSource*>, kMaxSources> sources_{};
  std::atomic<size_t> sourceCount_{0};

  // The running stream's rate, 0 while none runs. Written when a stream opens or
  // closes (streamMutex_ held, no callback running), read by the audio thread, the
  // watch and latencyMicroseconds().
  std::atomic<unsigned int> rate_{0};
  // Written when a stream opens (streamMutex_ held), read under it.
  Clock::time_point opened_;
  // Written by the audio thread at every period, read by acquire.
  std::atomic<Clock::rep> lastServed_{0};
  // Written when a stream opens (streamMutex_ held, the stream stopped) and, on ALSA
  // and PipeWire, which measure it at every period, by the audio thread; read by the
  // audio thread and latencyMicroseconds().
  std::atomic<uint32_t> latencyFrames_{0};
  // Written when a stream opens (streamMutex_ held), read by leadMicroseconds() and
  // stalled().
  std::atomic<uint32_t> periodFrames_{0};
  // frames at the running stream's rate, in microseconds; 0 while none runs.
  uint32_t microseconds(uint64_t frames) const;
  // Used by the audio thread; started when a stream opens (streamMutex_ held), before
  // its Opening is made live. Until then the callback renders silence and leaves the
  // clock alone.
  StreamClock clock_;
};

}  // namespace platform
