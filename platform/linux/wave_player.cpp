// Linux wave player behind waveOpen / wavePlay / waveClose, and the metronome's click
// behind playRawSound / stopRawSound: every voice is mixed into the sound stream. A
// sound is read and converted to the stream's rate once and kept (the count-off words
// and the click come back at every tick and beat), so a word starts within one audio
// period of its play command, and a word or click queued for an instant on the frame
// heard then.
#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <sys/stat.h>

#include "platform/linux/sound_stream.h"
#include "platform/linux/wave_file.h"
#include "platform/platform.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

const unsigned kChannels = 2;
const size_t kMaxVoices = 64;
const size_t kMaxLoaded = 64;

// A voice's place. Its fields are written by the control threads while the audio
// thread leaves it alone (free, or opened and not started), before state publishes
// them; position and finished are the audio thread's once it is started.
struct Voice {
  enum State { kFree, kOpened, kStarted };
  std::atomic<int> state{kFree};
  std::string path;  // empty for a click, which is known by its id
  uint32_t id = 0;
  uint64_t serial = 0;  // the order voices were added in
  std::shared_ptr<const WaveSound> sound;
  Clock::time_point startAt{};  // its first frame is heard then, or at once when past
  double position = 0;          // in frames of the sound
  std::atomic<bool> finished{false};
};

class WavePlayer : public SoundSource {
 public:
  WavePlayer() { SoundStream::instance().add(this); }

  uint32_t open(const std::string& path);
  uint32_t play(const std::string& path, Clock::time_point at);
  uint32_t close(const std::string& path);
  uint32_t playRaw(const RawSound& raw, uint32_t& id);
  uint32_t stopRaw(uint32_t id);

  void mixInto(float* output, unsigned int frames, unsigned int rate,
               Clock::time_point startsAt) override;
  bool busy() override;
  void tend(unsigned int) override {}

 private:
  // The sound of path (a raw file at rawRate, or a wave file when rawRate is 0) at the
  // running stream's rate, read and converted at its first use; 0 or a WaveError.
  uint32_t load(const std::string& path, uint32_t rawRate,
                std::shared_ptr<const WaveSound>& loaded);
  // Puts a voice in a free place, opened or started; 0 or kWaveTooManyVoices.
  uint32_t add(const std::string& path, uint32_t id, std::shared_ptr<const WaveSound> sound,
               const Clock::time_point* startAt);
  // Takes the voice away from the audio thread and frees it; controlMutex_ held.
  void remove(Voice& voice);

  // Sounds loaded so far, by file (its path, size and change time), kind and rate.
  std::mutex loadedMutex_;  // never held with controlMutex_
  std::map<std::string, std::shared_ptr<const WaveSound>> loaded_;

  // The control threads among themselves; never taken by the audio thread, which
  // finds the voices through their states.
  std::mutex controlMutex_;
  std::array<Voice, kMaxVoices> voices_;
  uint64_t lastSerial_ = 0;
  uint32_t lastId_ = 0;
  // Odd while the audio thread mixes: a voice taken away is freed once the mix that
  // may have seen it has ended.
  std::atomic<uint64_t> mixes_{0};
};

uint32_t WavePlayer::load(const std::string& path, uint32_t rawRate,
                          std::shared_ptr<const WaveSound>& loaded) {
  struct stat file;
  if (stat(path.c_str(), &file) != 0) return kWaveFileNotFound;
  unsigned int rate = SoundStream::instance().acquire();
  const std::string key = path + '\n' + std::to_string(file.st_size) + ' ' +
                          std::to_string(file.st_mtim.tv_sec) + '.' +
                          std::to_string(file.st_mtim.tv_nsec) + ' ' +
                          std::to_string(rawRate) + ' ' + std::to_string(rate);
  if (rate != 0) {
    std::lock_guard<std::mutex> lock(loadedMutex_);
    auto found = loaded_.find(key);
    if (found != loaded_.end()) {
      loaded = found->second;
      return 0;
    }
  }
  auto sound = std::make_shared<WaveSound>();
  uint32_t code = rawRate != 0 ? readRawFile(path, rawRate, *sound) : readWaveFile(path, *sound);
  if (code != 0) return code;
  if (rate == 0) return kWaveNoDevice;
  convertRate(*sound, rate);
  std::lock_guard<std::mutex> lock(loadedMutex_);
  if (loaded_.size() >= kMaxLoaded) loaded_.clear();  // files the tests make; bounded
  loaded_[key] = sound;
  loaded = std::move(sound);
  return 0;
}

uint32_t WavePlayer::add(const std::string& path, uint32_t id,
                         std::shared_ptr<const WaveSound> sound, const Clock::time_point* startAt) {
  std::lock_guard<std::mutex> lock(controlMutex_);
  auto free = std::find_if(voices_.begin(), voices_.end(),
                           [](const Voice& voice) { return voice.state.load() == Voice::kFree; });
  if (free == voices_.end()) return kWaveTooManyVoices;
  free->path = path;
  free->id = id;
  free->serial = ++lastSerial_;
  free->sound = std::move(sound);
  free->position = 0;
  free->finished.store(false);
  if (startAt != nullptr) free->startAt = *startAt;
  free->state.store(startAt != nullptr ? Voice::kStarted : Voice::kOpened);
  return 0;
}

void WavePlayer::remove(Voice& voice) {
  voice.state.store(Voice::kFree);
  // A mix under way may still read the voice's sound: wait for it to end (a mix takes
  // a fraction of a period).
  const uint64_t mixing = mixes_.load();
  if (mixing % 2 == 1) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
    while (mixes_.load() == mixing && Clock::now() < deadline) std::this_thread::yield();
  }
  voice.sound.reset();
}

uint32_t WavePlayer::open(const std::string& path) {
  std::shared_ptr<const WaveSound> sound;
  uint32_t code = load(path, 0, sound);
  return code != 0 ? code : add(path, 0, std::move(sound), nullptr);
}

uint32_t WavePlayer::play(const std::string& path, Clock::time_point at) {
  std::lock_guard<std::mutex> lock(controlMutex_);
  Voice* newest = nullptr;
  bool open = false;
  for (Voice& voice : voices_) {
    const int state = voice.state.load();
    if (state == Voice::kFree || voice.path != path) continue;
    open = true;
    if (state == Voice::kOpened && (newest == nullptr || voice.serial > newest->serial)) {
      newest = &voice;
    }
  }
  if (newest != nullptr) {
    newest->startAt = at;
    newest->state.store(Voice::kStarted);
    return 0;
  }
  // Every voice of the path already plays (or played): like MCI, nothing to do.
  return open ? 0u : static_cast<uint32_t>(kWaveNotOpen);
}

uint32_t WavePlayer::close(const std::string& path) {
  std::lock_guard<std::mutex> lock(controlMutex_);
  Voice* oldest = nullptr;
  for (Voice& voice : voices_) {
    if (voice.state.load() == Voice::kFree || voice.path.empty() || voice.path != path) continue;
    if (oldest == nullptr || voice.serial < oldest->serial) oldest = &voice;
  }
  if (oldest == nullptr) return kWaveNotOpen;
  remove(*oldest);
  return 0;
}

uint32_t WavePlayer::playRaw(const RawSound& raw, uint32_t& id) {
  std::shared_ptr<const WaveSound> sound;
  uint32_t code = load(raw.path, raw.rate, sound);
  if (code != 0) return code;
  {
    std::lock_guard<std::mutex> lock(controlMutex_);
    id = ++lastId_;
  }
  return add(std::string(), id, std::move(sound), &raw.at);
}

uint32_t WavePlayer::stopRaw(uint32_t id) {
  std::lock_guard<std::mutex> lock(controlMutex_);
  for (Voice& voice : voices_) {
    if (voice.state.load() != Voice::kFree && voice.path.empty() && voice.id == id) {
      remove(voice);
      return 0;
    }
  }
  return kWaveNotOpen;
}

void WavePlayer::mixInto(float* output, unsigned int frames, unsigned int rate,
                         Clock::time_point startsAt) {
  mixes_.fetch_add(1);
  for (Voice& voice : voices_) {
    if (voice.state.load() != Voice::kStarted || voice.finished.load(std::memory_order_relaxed)) {
      continue;
    }
    unsigned int first = 0;
    if (voice.position == 0 && voice.startAt > startsAt) {
      // Not due yet, or due within this period: it begins on the frame of its instant.
      double ahead = std::chrono::duration<double>(voice.startAt - startsAt).count() * rate;
      if (ahead >= frames) continue;
      first = static_cast<unsigned int>(ahead);
    }
    // A sound loaded at another rate than the stream's (the stream was opened anew since)
    // is stepped through with linear interpolation; otherwise frames are copied.
    const std::vector<float>& samples = voice.sound->samples;
    const size_t last = voice.sound->frames() - 1;
    const double step = static_cast<double>(voice.sound->rate) / rate;
    for (unsigned int i = first; i < frames && voice.position <= last; ++i) {
      size_t at = static_cast<size_t>(voice.position);
      size_t next = at < last ? at + 1 : at;
      float fraction = static_cast<float>(voice.position - at);
      for (unsigned c = 0; c < kChannels; ++c) {
        float a = samples[at * kChannels + c];
        float b = samples[next * kChannels + c];
        output[i * kChannels + c] += a + (b - a) * fraction;
      }
      voice.position += step;
    }
    if (voice.position >= voice.sound->frames()) voice.finished.store(true);
  }
  mixes_.fetch_add(1);
}

bool WavePlayer::busy() {
  return std::any_of(voices_.begin(), voices_.end(), [](const Voice& voice) {
    const int state = voice.state.load();
    return state == Voice::kOpened || (state == Voice::kStarted && !voice.finished.load());
  });
}

// Never destroyed: the process ends with endProcess while voices may still sound.
WavePlayer& player() {
  static WavePlayer* instance = new WavePlayer;
  return *instance;
}

}  // namespace

uint32_t waveOpen(const std::string& path) { return player().open(path); }
uint32_t wavePlay(const std::string& path) { return player().play(path, Clock::time_point()); }
uint32_t wavePlayAt(const std::string& path, const SoundInstant& when) {
  return player().play(path, when.at);
}
uint32_t soundOutputLatencyMicroseconds() { return SoundStream::instance().latencyMicroseconds(); }
uint32_t soundOutputLeadMicroseconds() { return SoundStream::instance().leadMicroseconds(); }
uint32_t waveClose(const std::string& path) { return player().close(path); }

uint32_t playRawSound(const RawSound& sound, uint32_t& id) { return player().playRaw(sound, id); }
uint32_t stopRawSound(uint32_t id) { return player().stopRaw(id); }

}  // namespace platform
