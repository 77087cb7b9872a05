/*
 * Builds a one-track drum song, has the service cache it, prepare its count-off and play it, then
 * matches the onsets a capture hears to each word, click and note due in the performance. prepare
 * must run before play, and match needs the count-off start that play returns. match also reads
 * each word's wave file from the service folder so it can take out the word's own lead-in.
 * clickToNote reads match's result by position.
 */
#include "tests/support/HeardPerformance.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include <gtest/gtest.h>
#include <json/writer.h>  // prints Json::Value in failure messages

#include "tests/support/TestAudioCapture.h"
#include "tests/support/TestClient.h"
#include "tests/support/TestMidiFile.h"

namespace heard {

namespace {

const int kDivision = 480;
const int kClaves = 75;
const int kDrums = 9;  // channel 10, counted from 0
const float kThreshold = 0.05f;
const std::chrono::milliseconds kQuiet(60);

const char* const kWords[] = {"one", "two", "set", "go"};  // the count-off of 4/4

// Assembles count bytes little-endian, first byte lowest: {0x10, 0x02} with count 2 gives 0x0210,
// which is 528.
uint32_t little(const unsigned char* bytes, int count) {
  uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// Milliseconds from the first frame of a 16-bit PCM wave file to its first sample above
// the threshold; 0 when the file cannot be read.
double leadInMs(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return 0;
  uint32_t rate = 0, channels = 0;
  // Chunks start at byte 12, after the RIFF id, size and form type, and each is a 4-byte id, a
  // 4-byte size and a body.
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const uint32_t size = little(&bytes[at + 4], 4);
    const size_t body = at + 8;
    if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && body + 16 <= bytes.size()) {
      channels = little(&bytes[body + 2], 2);
      rate = little(&bytes[body + 4], 4);
    } else if (std::memcmp(&bytes[at], "data", 4) == 0 && rate != 0 && channels != 0) {
      const size_t end = std::min<size_t>(bytes.size(), body + size);
      for (size_t sample = body; sample + 2 <= end; sample += 2) {
        int16_t value = static_cast<int16_t>(little(&bytes[sample], 2));
        if (std::fabs(value / 32768.0) > kThreshold) {
          // Byte offset halved gives the sample, divided by channels gives the frame: byte 4000 of
          // stereo at 48000 Hz is frame 1000, 20.83 ms.
          return 1000.0 * static_cast<double>((sample - body) / 2 / channels) / rate;
        }
      }
      // A data chunk with no sample above the threshold also gives 0.
      return 0;
    }
    // Odd-sized chunks carry one pad byte, skipped here.
    at = body + size + (size & 1);
  }
  return 0;
}

}  // namespace

std::string offBeatSong(int beats) {
  TestMidiFile song(0, kDivision);
  TestMidiFile::Track& track = song.track();
  track.programChange(0, 0, 0);
  // With 480 ticks a beat, half is 240 ticks and each note lasts 60.
  const int half = kDivision / 2, length = kDivision / 8;
  for (int beat = 0; beat < beats; ++beat) {
    // Deltas count from the previous event: the first note starts at tick 240, and each later one
    // 420 ticks after the last note-off, so notes start at 240, 720, 1200 and so on, half a beat
    // past each beat.
    track.noteOn(beat == 0 ? half : kDivision - length, kDrums, kClaves, 110)
        .noteOff(length, kDrums, kClaves);
  }
  return song.bytes();
}

Excerpt offBeatExcerpt(int beats) {
  Excerpt excerpt;
  excerpt.songId = 1;
  excerpt.tempo = std::to_string(kTempo);
  excerpt.endTime = beats * kBeatMs;
  // Rounds up to whole 4/4 measures: 5 beats end in measure 2.
  excerpt.endMeasure = (beats + 3) / 4;
  return excerpt;
}

void prepare(TestClient& client, int beats) {
  // A failed ASSERT returns only from prepare, so callers must check for a fatal failure
  // themselves.
  ASSERT_EQ(client.call(6, cacheSongData(1, offBeatSong(beats)))["data"]["code"], 0);
  const Json::Value prepared = client.call(9, countOffData(offBeatExcerpt(beats)));
  ASSERT_EQ(prepared["responseCode"], 0) << prepared;
  ASSERT_EQ(prepared["data"]["duration"], kCountOffMs);
}

std::chrono::steady_clock::time_point play(TestClient& client, int metronome,
                                           std::chrono::milliseconds ahead) {
  std::chrono::steady_clock::time_point countOffStart;
  // Waits up to 60 s for the answer, so the call covers the whole performance.
  const Json::Value answer =
      client.call(12, playData(startTimeText(ahead, &countOffStart), 100, metronome),
                  "test-client", std::chrono::milliseconds(60000));
  EXPECT_EQ(answer["responseCode"], 0) << answer;
  return countOffStart;
}

std::vector<Sound> match(const TestAudioCapture& capture,
                         std::chrono::steady_clock::time_point countOffStart, int beats,
                         const std::string& serviceFolder, size_t* extra) {
  std::vector<Sound> sounds;
  // Words are due at 0, 500, 1000 and 1500 ms, then beat 0's click at 2000 and its note at 2250.
  for (int tick = 0; tick < 4; ++tick) sounds.push_back({"word", double(tick * kBeatMs), NAN});
  for (int beat = 0; beat < beats; ++beat) {
    double at = kCountOffMs + beat * kBeatMs;
    sounds.push_back({"click", at, NAN});
    sounds.push_back({"note", at + kBeatMs / 2, NAN});
  }
  size_t unmatched = 0;
  // Each onset goes to the nearest due sound within 125 ms (a quarter beat).
  for (auto onset : capture.onsets(kThreshold, kQuiet)) {
    double at = std::chrono::duration<double, std::milli>(onset - countOffStart).count();
    Sound* nearest = nullptr;
    for (Sound& sound : sounds) {
      if (std::fabs(at - sound.dueMs) < kBeatMs / 4 &&
          (nearest == nullptr || std::fabs(at - sound.dueMs) < std::fabs(at - nearest->dueMs))) {
        nearest = &sound;
      }
    }
    // An onset with no sound in range, or whose nearest sound already has an onset, is counted as
    // extra.
    if (nearest == nullptr || !std::isnan(nearest->heardMs)) {
      ++unmatched;
    } else {
      nearest->heardMs = at;
    }
  }
  for (int tick = 0; tick < 4; ++tick) {
    // A word never heard stays NaN, and an unreadable file subtracts nothing.
    sounds[tick].heardMs -= leadInMs(serviceFolder + "/countoff/" + kWords[tick] + ".wav");
  }
  if (extra != nullptr) *extra = unmatched;
  return sounds;
}

std::vector<double> clickToNote(const std::vector<Sound>& sounds) {
  std::vector<double> asynchrony;
  // From index 4, sounds come in click and note pairs. A click heard at 2010 and a note at 2265
  // give 15 minus 10, which is 5 ms.
  for (size_t i = 4; i + 1 < sounds.size(); i += 2) {
    asynchrony.push_back((sounds[i + 1].heardMs - sounds[i + 1].dueMs) -
                         (sounds[i].heardMs - sounds[i].dueMs));
  }
  return asynchrony;
}

}  // namespace heard
