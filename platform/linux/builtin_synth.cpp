// The built-in synthesizer: MIDI output port 0 on Linux, which has no synthesizer of
// its own. FluidSynth plays the accompaniment with the system's General MIDI
// SoundFont, rendered period by period into the sound stream, so the learner hears
// the song through the PC's speakers as on Windows. Messages are queued for their
// instants: each period is rendered up to the frame of each message due in it.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/lockfree/queue.hpp>

#include <fluidsynth.h>
#include <log4cpp/Category.hh>

#include "platform/linux/midi_message.h"
#include "platform/linux/sound_stream.h"
#include "platform/platform.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Debian and Ubuntu choose their General MIDI SoundFont through the default-GM.sf2
// alternative; Fedora links default.sf2.
const char* const kSoundFonts[] = {
    "/usr/share/sounds/sf2/default-GM.sf2", "/usr/share/sounds/sf2/FluidR3_GM.sf2",
    "/usr/share/sounds/sf2/TimGM6mb.sf2",   "/usr/share/soundfonts/default.sf2",
    "/usr/share/soundfonts/FluidR3_GM.sf2",
};
// Loud enough beside the words, with headroom for a full arrangement.
const double kGain = 0.5;
const unsigned int kScratchFrames = 1024;
const int kChannelCount = 16;
const int kSustainPedal = 64;
// FluidSynth renders in blocks of this many frames and applies a message at the start
// of the next one it renders.
const uint64_t kSynthBlock = 64;
// Messages on their way to the audio thread, and waiting there for their instants: a
// few seconds of a dense song. A message that finds the way full is left out (the
// output has not taken any for seconds); one that finds the waiting full is played at
// once.
const size_t kMaxInFlight = 2048;
const size_t kMaxWaiting = 4096;
// A synthesizer opened and then neither sent anything nor closed (a count-off never
// played) holds the sound output open this long, not forever.
const std::chrono::seconds kHeldOpen{60};

// A note due longer ago than this when its period is rendered is not started.
const std::chrono::milliseconds kOverdue{50};

log4cpp::Category& category() { return log4cpp::Category::getInstance("<pianocorvida>"); }

// What FluidSynth says on the audio thread is kept here for the watch to log: the
// first line, and how many came.
thread_local bool t_rendering = false;
std::atomic<int> g_renderNotes{0};
char g_renderNote[256];

void logFluidMessage(int level, const char* message, void*) {
  if (t_rendering) {
    if (g_renderNotes.load(std::memory_order_relaxed) == 0) {
      std::snprintf(g_renderNote, sizeof g_renderNote, "%s", message);
      g_renderNotes.store(1, std::memory_order_release);
    } else {
      g_renderNotes.fetch_add(1, std::memory_order_relaxed);
    }
  } else if (level <= FLUID_ERR) {
    category().error("[BuiltInSynthesizer] %s", message);
  } else {
    category().warn("[BuiltInSynthesizer] %s", message);
  }
}

struct FluidDeleter {
  void operator()(fluid_synth_t* synth) const { delete_fluid_synth(synth); }
  void operator()(fluid_settings_t* settings) const { delete_fluid_settings(settings); }
};

// A synthesizer with its settings, made for one rate.
struct Synthesizer {
  std::unique_ptr<fluid_settings_t, FluidDeleter> settings;
  std::unique_ptr<fluid_synth_t, FluidDeleter> synth;
  unsigned int rate = 0;
  uint64_t rendered = 0;  // frames rendered since it was made: its blocks start at 64 n
};

// What crosses to the audio thread: copied whole, nothing to free.
struct Event {
  enum Kind : uint8_t {
    kMessage,  // bytes, played on the frame heard at `at`
    kReset,    // a new performance: the General MIDI defaults, nothing waiting
    kClose,    // nothing waiting, every note ends (their release still sounds)
  };
  Kind kind = kMessage;
  MidiMessage midi;
  Clock::time_point at;
};

// Program changes, controllers, pitch bends, system-exclusive: how the channels are
// set, which a synthesizer made anew for another rate is given again. Kept by what
// they set, the last of each (so a song that bends all along keeps one bend a
// channel), system-exclusive messages first and the first few of them only.
const uint32_t kKeptSysEx = 16;
bool SettingKey(const unsigned char* message, size_t size, uint32_t sysExKept, uint32_t& key) {
  const unsigned char status = message[0] & 0xF0;
  if (message[0] == 0xF0) {
    key = sysExKept;
    return sysExKept < kKeptSysEx;
  }
  key = status == 0xB0 && size > 1 ? (uint32_t{message[0]} << 8) | message[1]
                                   : uint32_t{message[0]} << 8;
  return status == 0xB0 || status == 0xC0 || status == 0xE0;
}

void Play(fluid_synth_t* synth, const unsigned char* message, size_t size) {
  const int channel = message[0] & 0x0F;
  const int data1 = size > 1 ? message[1] & 0x7F : 0;
  const int data2 = size > 2 ? message[2] & 0x7F : 0;
  switch (message[0] & 0xF0) {
    case 0x80: fluid_synth_noteoff(synth, channel, data1); break;
    case 0x90: fluid_synth_noteon(synth, channel, data1, data2); break;  // 0: a note off
    case 0xA0: fluid_synth_key_pressure(synth, channel, data1, data2); break;
    case 0xB0: fluid_synth_cc(synth, channel, data1, data2); break;
    case 0xC0: fluid_synth_program_change(synth, channel, data1); break;
    case 0xD0: fluid_synth_channel_pressure(synth, channel, data1); break;
    case 0xE0: fluid_synth_pitch_bend(synth, channel, data1 | (data2 << 7)); break;
    case 0xF0:
      // A whole SysEx (F0 ... F7): the synthesizer takes what lies between.
      if (message[0] == 0xF0 && size >= 2 && message[size - 1] == 0xF7) {
        fluid_synth_sysex(synth, reinterpret_cast<const char*>(message + 1),
                          static_cast<int>(size - 2), nullptr, nullptr, nullptr, 0);
      }
      break;
    default: break;
  }
}

// The built-in synthesizer as a source of the sound stream. The synthesizer it renders
// belongs to the audio thread: messages, resets and closes reach it as events through
// a lock-free queue; a synthesizer made for a new rate is handed over through next_,
// and the one it replaces handed back through retired_ to be freed by the watch. The
// audio thread takes no lock, frees nothing and logs nothing.
class BuiltInSynth : public SoundSource {
 public:
  BuiltInSynth() {
    fluid_set_log_function(FLUID_PANIC, logFluidMessage, nullptr);
    fluid_set_log_function(FLUID_ERR, logFluidMessage, nullptr);
    fluid_set_log_function(FLUID_WARN, logFluidMessage, nullptr);
    fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
    fluid_set_log_function(FLUID_DBG, nullptr, nullptr);
    scratch_.resize(kScratchFrames * 2);
    SoundStream::instance().add(this);
  }

  bool installed();
  bool open();
  void send(const unsigned char* message, size_t size, Clock::time_point at);
  void close();

  void mixInto(float* output, unsigned int frames, unsigned int rate,
               Clock::time_point startsAt) override;
  bool busy() override;
  void tend(unsigned int rate) override;

 private:
  // A synthesizer at rate with the channels set as this performance set them;
  // controlMutex_ held.
  std::unique_ptr<Synthesizer> make(unsigned int rate);
  // Has the audio thread take `made` (the old one comes back through retired_);
  // controlMutex_ held.
  void handOver(std::unique_ptr<Synthesizer> made);
  bool push(const Event& event);
  void markUsed();

  // On the audio thread.
  void adoptNext();
  void apply(const Event& event);
  // Renders up to frame `until` of the synthesizer into output, whose frame 0 is its
  // frame blockStart.
  void renderTo(uint64_t until, uint64_t blockStart, float* output);

  // Every thread but the audio thread, among themselves.
  std::mutex controlMutex_;
  std::string soundFont_;  // the file found, empty while none is
  bool warned_ = false;
  unsigned int madeRate_ = 0;  // the rate of the newest synthesizer made, 0 before one
  // sent since the last open, by SettingKey
  std::map<uint32_t, std::vector<unsigned char>> channelSettings_;
  uint32_t sysExKept_ = 0;
  size_t tooLong_ = 0;   // messages left out for their length since the last tend
  size_t leftOut_ = 0;   // messages left out because the way was full, since then

  boost::lockfree::queue<Event, boost::lockfree::capacity<kMaxInFlight>> inFlight_;
  std::atomic<Synthesizer*> next_{nullptr};     // made for the audio thread to take
  std::atomic<Synthesizer*> retired_{nullptr};  // let go by it, to be freed
  // Published for busy(): held open (and since when), messages on their way or waiting,
  // voices sounding.
  std::atomic<bool> open_{false};
  std::atomic<Clock::rep> lastUsed_{0};
  std::atomic<int> inFlightCount_{0};
  std::atomic<size_t> waitingCount_{0};
  std::atomic<int> activeVoices_{0};

  // The audio thread's own.
  std::unique_ptr<Synthesizer> current_;
  std::array<Event, kMaxWaiting> waiting_;  // a ring, in the order sent
  size_t waitingFirst_ = 0;
  size_t waitingSize_ = 0;
  std::vector<float> scratch_;
};

bool BuiltInSynth::installed() {
  std::lock_guard<std::mutex> lock(controlMutex_);
  if (!soundFont_.empty()) return true;
  for (const char* path : kSoundFonts) {
    if (access(path, R_OK) == 0) {
      soundFont_ = path;
      category().info("[BuiltInSynthesizer] MIDI output port 0 is the built-in synthesizer, "
                      "with the SoundFont %s",
                      path);
      return true;
    }
  }
  if (!warned_) {
    warned_ = true;
    category().warn("[BuiltInSynthesizer] no General MIDI SoundFont in /usr/share/sounds/sf2 "
                    "or /usr/share/soundfonts: install one (Debian and Ubuntu: apt install "
                    "fluid-soundfont-gm; Fedora: dnf install fluid-soundfont-gm) to hear the "
                    "accompaniment through the sound output. Until then it goes to the first "
                    "MIDI destination that is not a through port");
  }
  return false;
}

std::unique_ptr<Synthesizer> BuiltInSynth::make(unsigned int rate) {
  auto made = std::make_unique<Synthesizer>();
  made->rate = rate;
  made->settings.reset(new_fluid_settings());
  if (!made->settings) return nullptr;
  fluid_settings_t* settings = made->settings.get();
  fluid_settings_setnum(settings, "synth.sample-rate", rate);
  fluid_settings_setnum(settings, "synth.gain", kGain);
  fluid_settings_setint(settings, "synth.threadsafe-api", 0);  // one thread at a time uses it
  made->synth.reset(new_fluid_synth(settings));
  if (!made->synth) return nullptr;
  if (fluid_synth_sfload(made->synth.get(), soundFont_.c_str(), 1) == FLUID_FAILED) {
    category().error("[BuiltInSynthesizer] the SoundFont %s does not load", soundFont_.c_str());
    return nullptr;
  }
  for (const auto& setting : channelSettings_) {
    Play(made->synth.get(), setting.second.data(), setting.second.size());
  }
  return made;
}

void BuiltInSynth::handOver(std::unique_ptr<Synthesizer> made) {
  madeRate_ = made->rate;
  // One not taken yet is replaced: the audio thread never saw it.
  delete next_.exchange(made.release(), std::memory_order_acq_rel);
}

bool BuiltInSynth::push(const Event& event) {
  if (!inFlight_.bounded_push(event)) return false;
  if (event.kind == Event::kMessage) inFlightCount_.fetch_add(1);
  return true;
}

void BuiltInSynth::markUsed() { lastUsed_.store(Clock::now().time_since_epoch().count()); }

bool BuiltInSynth::open() {
  if (!installed()) return false;
  unsigned int rate = SoundStream::instance().acquire();
  if (rate == 0) return false;
  std::lock_guard<std::mutex> lock(controlMutex_);
  channelSettings_.clear();
  sysExKept_ = 0;
  if (madeRate_ != rate) {
    std::unique_ptr<Synthesizer> made = make(rate);
    if (!made) return false;
    handOver(std::move(made));
  }
  // Each performance starts from the General MIDI defaults, not the last song's.
  Event reset;
  reset.kind = Event::kReset;
  if (!push(reset)) return false;
  markUsed();
  open_.store(true);
  return true;
}

void BuiltInSynth::send(const unsigned char* message, size_t size, Clock::time_point at) {
  if (size == 0) return;
  std::lock_guard<std::mutex> lock(controlMutex_);
  if (madeRate_ == 0) return;
  Event event;
  if (!event.midi.assign(message, size)) {
    ++tooLong_;
    return;
  }
  uint32_t key;
  if (SettingKey(message, size, sysExKept_, key)) {
    if (message[0] == 0xF0) ++sysExKept_;
    channelSettings_[key].assign(message, message + size);
  }
  // The output is held open a minute after the last use; after that the stream may
  // have closed, and is opened again for the message.
  const Clock::time_point lastUsed{Clock::duration(lastUsed_.load())};
  if (Clock::now() - lastUsed >= kHeldOpen) SoundStream::instance().acquire();
  markUsed();
  event.at = at;
  if (!push(event)) ++leftOut_;
}

void BuiltInSynth::close() {
  std::lock_guard<std::mutex> lock(controlMutex_);
  open_.store(false);
  // What is still on its way is dropped here; what waits, by the audio thread.
  Event dropped;
  while (inFlight_.pop(dropped)) {
    if (dropped.kind == Event::kMessage) inFlightCount_.fetch_sub(1);
  }
  if (madeRate_ == 0) return;
  Event closing;
  closing.kind = Event::kClose;
  push(closing);
}

void BuiltInSynth::tend(unsigned int rate) {
  delete retired_.exchange(nullptr, std::memory_order_acq_rel);
  const int notes = g_renderNotes.load(std::memory_order_acquire);
  if (notes > 0) {
    category().warn("[BuiltInSynthesizer] %s (%d such notes while rendering)", g_renderNote,
                    notes);
    g_renderNotes.fetch_sub(notes);
  }
  std::lock_guard<std::mutex> lock(controlMutex_);
  if (tooLong_ + leftOut_ > 0) {
    category().warn("[BuiltInSynthesizer] messages left out: %zu longer than %zu bytes, %zu "
                    "that the sound output did not take in time",
                    tooLong_, kMaxMidiMessageBytes, leftOut_);
    tooLong_ = leftOut_ = 0;
  }
  // A stream opened anew at another rate: the synthesizer follows it, set as the
  // performance set it, so the rest of the song is heard.
  if (rate == 0 || madeRate_ == 0 || madeRate_ == rate) return;
  std::unique_ptr<Synthesizer> made = make(rate);
  if (made) {
    category().info("[BuiltInSynthesizer] the sound output runs at %u Hz now: the synthesizer "
                    "follows it",
                    rate);
    handOver(std::move(made));
  }
}

void BuiltInSynth::adoptNext() {
  // A synthesizer let go earlier and not freed yet keeps the new one waiting a period.
  if (next_.load(std::memory_order_relaxed) == nullptr ||
      retired_.load(std::memory_order_acquire) != nullptr) {
    return;
  }
  Synthesizer* made = next_.exchange(nullptr, std::memory_order_acq_rel);
  retired_.store(current_.release(), std::memory_order_release);
  current_.reset(made);
}

void BuiltInSynth::apply(const Event& event) {
  fluid_synth_t* synth = current_->synth.get();
  switch (event.kind) {
    case Event::kMessage: Play(synth, event.midi.bytes, event.midi.size); break;
    case Event::kReset:
      waitingSize_ = 0;
      fluid_synth_system_reset(synth);
      break;
    case Event::kClose:
      waitingSize_ = 0;
      // Every note ends, held by the pedal or not.
      for (int channel = 0; channel < kChannelCount; ++channel) {
        fluid_synth_cc(synth, channel, kSustainPedal, 0);
      }
      fluid_synth_all_notes_off(synth, -1);
      break;
  }
}

void BuiltInSynth::renderTo(uint64_t until, uint64_t blockStart, float* output) {
  Synthesizer& current = *current_;
  while (current.rendered < until) {
    unsigned int count =
        static_cast<unsigned int>(std::min<uint64_t>(until - current.rendered, kScratchFrames));
    float* scratch = scratch_.data();
    fluid_synth_write_float(current.synth.get(), static_cast<int>(count), scratch, 0, 2, scratch,
                            1, 2);
    float* into = output + (current.rendered - blockStart) * 2;
    for (unsigned int i = 0; i < count * 2; ++i) into[i] += scratch[i];
    current.rendered += count;
  }
}

void BuiltInSynth::mixInto(float* output, unsigned int frames, unsigned int rate,
                           Clock::time_point startsAt) {
  t_rendering = true;
  adoptNext();
  // Until the synthesizer for a stream opened anew at another rate is made, what comes
  // waits on its way.
  if (current_ && current_->rate == rate) {
    Event event;
    while (waitingSize_ < kMaxWaiting && inFlight_.pop(event)) {
      if (event.kind == Event::kMessage) {
        inFlightCount_.fetch_sub(1);
        waiting_[(waitingFirst_ + waitingSize_++) % kMaxWaiting] = event;
      } else {
        apply(event);
      }
    }
    if (waitingSize_ == kMaxWaiting) {
      apply(waiting_[waitingFirst_]);  // the waiting is full: the oldest is played now
      waitingFirst_ = (waitingFirst_ + 1) % kMaxWaiting;
      --waitingSize_;
    }
    const uint64_t blockStart = current_->rendered;
    const uint64_t blockEnd = blockStart + frames;
    while (waitingSize_ > 0) {
      const Event& next = waiting_[waitingFirst_];
      // The message's frame, moved to the nearest start of one of the synthesizer's own
      // blocks (where it takes effect), so its sound starts within half a block of it.
      double ahead = std::chrono::duration<double>(next.at - startsAt).count() * rate;
      // Long past, after the output stalled, a note that would start now, out of its
      // place, stacked with every other one overdue, is left out. What ends notes or
      // sets the channels still applies.
      const bool leftOut = ahead < -kOverdue.count() * 1e-3 * rate && next.midi.startsANote();
      if (!leftOut) {
        uint64_t frame = blockStart + static_cast<uint64_t>(std::llround(std::max(ahead, 0.0)));
        uint64_t takesEffect = (frame + kSynthBlock / 2) / kSynthBlock * kSynthBlock;
        if (takesEffect >= blockEnd) break;  // due in a later period
        renderTo(std::max(takesEffect, current_->rendered), blockStart, output);
        apply(next);
      }
      waitingFirst_ = (waitingFirst_ + 1) % kMaxWaiting;
      --waitingSize_;
    }
    renderTo(blockEnd, blockStart, output);
    activeVoices_.store(fluid_synth_get_active_voice_count(current_->synth.get()));
  }
  waitingCount_.store(waitingSize_);
  t_rendering = false;
}

bool BuiltInSynth::busy() {
  const Clock::time_point lastUsed{Clock::duration(lastUsed_.load())};
  return (open_.load() && Clock::now() - lastUsed < kHeldOpen) || inFlightCount_.load() > 0 ||
         waitingCount_.load() > 0 || activeVoices_.load() > 0;
}

// Never destroyed: the process ends while it may still sound.
BuiltInSynth& synthesizer() {
  static BuiltInSynth* instance = new BuiltInSynth;
  return *instance;
}

}  // namespace

bool builtInSynthesizerInstalled() { return synthesizer().installed(); }
bool builtInSynthesizerOpen() { return synthesizer().open(); }
void builtInSynthesizerSend(const unsigned char* message, uint32_t size, const SoundInstant& when) {
  synthesizer().send(message, size, when.at);
}
void builtInSynthesizerClose() { synthesizer().close(); }

}  // namespace platform
