// A whole performance as the learner hears it, on the rig PIANOCORVIDA_TEST_RIG names
// (a 22050 Hz or 48000 Hz JACK server, or a desktop's PipeWire): the service finds the
// system's General MIDI SoundFont, so MIDI output port 0 is its built-in synthesizer,
// and everything it plays (the count-off words, the metronome's clicks and the
// synthesizer's notes) comes out of its one sound stream, captured and timed here.
// The learner plays along on the test keyboard and the stop command reports the keys.
// The bounds are loose for a loaded machine; bench/playback_bench prints the figures.
#include <gtest/gtest.h>

#include <jack/jack.h>
#include <json/writer.h>  // prints Json::Value in failure messages

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/HeardPerformance.h"
#include "tests/support/TestAudioCapture.h"
#include "tests/support/TestClient.h"
#include "tests/support/TestJack.h"
#include "tests/support/TestKeyboard.h"
#include "tests/support/TestRig.h"
#include "tests/support/TestService.h"
#include "tests/support/TestSynth.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const int kBeats = 4;  // measure 1 of 4/4

// Every word, click and note found on its instant, click and note of each beat
// together, and nothing else heard. The sounds are placed on their frames; the bound
// leaves room for a capture woken late on a loaded machine.
const double kHeardWithinMs = 12;

void expectHeardOnTime(const TestAudioCapture& capture, Clock::time_point countOffStart,
                       const std::string& serviceFolder, const char* rig) {
  size_t extra = 0;
  const std::vector<heard::Sound> sounds =
      heard::match(capture, countOffStart, kBeats, serviceFolder, &extra);
  for (const heard::Sound& sound : sounds) {
    std::printf("%s: %-5s due %4.0f ms, heard %+6.1f ms\n", rig, sound.kind, sound.dueMs,
                sound.heardMs - sound.dueMs);
    EXPECT_NEAR(sound.heardMs, sound.dueMs, kHeardWithinMs) << sound.kind << " due at " << sound.dueMs;
  }
  for (double asynchrony : heard::clickToNote(sounds)) {
    std::printf("%s: note after click %+6.1f ms\n", rig, asynchrony);
    EXPECT_NEAR(asynchrony, 0, kHeardWithinMs);
  }
  EXPECT_EQ(extra, 0u) << "sounds heard that were not played";
  EXPECT_EQ(capture.droppedFrames(), 0u);
}

const milliseconds kAhead(600);  // from the play command to the count-off's start

// The song's notes due from fromMs on, after the output was lost and came back: each
// heard on its instant, and nothing heard that was not played; how many there were.
int expectNotesOnTimeFrom(TestRig& rig, Clock::time_point countOffStart, int beats,
                          double fromMs) {
  size_t extra = 0;
  int notes = 0;
  for (const heard::Sound& sound :
       heard::match(rig.capture(), countOffStart, beats, rig.service().folder(), &extra)) {
    if (std::string(sound.kind) != "note" || sound.dueMs < fromMs) continue;
    ++notes;
    EXPECT_NEAR(sound.heardMs, sound.dueMs, kHeardWithinMs) << "note due at " << sound.dueMs;
  }
  EXPECT_EQ(extra, 0u) << "sounds heard that were not played";
  return notes;
}

void waitForTheEnd(Clock::time_point countOffStart) {
  std::this_thread::sleep_until(countOffStart +
                                milliseconds(heard::kCountOffMs + kBeats * heard::kBeatMs + 600));
}

class PerformanceHeard : public ::testing::Test {
 protected:
  PerformanceHeard() : rig_(TestRig::kindFromEnvironment(TestRig::Kind::Jack22050)) {}

  // The rig, the service with the system's SoundFont, a client, and a song of `beats`
  // beats prepared.
  void startWithSong(TestClient& client, int beats) {
    ASSERT_TRUE(rig_.start());
    rig_.service().setSoundFonts(TestService::SoundFonts::Visible);
    ASSERT_TRUE(rig_.startService());
    ASSERT_TRUE(client.connect());
    ASSERT_NO_FATAL_FAILURE(heard::prepare(client, beats));
  }

  TestRig rig_;
};

}  // namespace

TEST_F(PerformanceHeard, WordsClicksAndSynthesizerNotesSoundOnTheirInstants) {
  ASSERT_TRUE(rig_.start());
  rig_.service().setSoundFonts(TestService::SoundFonts::Visible);
  ASSERT_TRUE(rig_.startService());
  ASSERT_TRUE(rig_.connectWebApplication());
  TestClient client;
  ASSERT_TRUE(client.connect());
  ASSERT_NO_FATAL_FAILURE(heard::prepare(client, kBeats));
  // The output chosen, and port 0, are said once each.
  const std::string log = rig_.service().log();
  const std::string chosen = rig_.kind() == TestRig::Kind::PipeWire
                                 ? "[SoundOutput] sound output: PipeWire, device null_sink, 48000 Hz"
                                 : "[SoundOutput] sound output: JACK, device system, " +
                                       std::to_string(rig_.sampleRate()) + " Hz";
  EXPECT_NE(log.find(chosen), std::string::npos) << log;
  EXPECT_NE(log.find("[BuiltInSynthesizer] MIDI output port 0 is the built-in synthesizer"),
            std::string::npos);
  rig_.capture().clear();

  // The learner presses a key 100 ms after each beat.
  const Clock::time_point expectedStart = Clock::now() + milliseconds(600);
  std::thread learner([&] {
    for (int beat = 0; beat < kBeats; ++beat) {
      std::this_thread::sleep_until(
          expectedStart + milliseconds(heard::kCountOffMs + beat * heard::kBeatMs + 100));
      rig_.keyboard().noteOn(60 + beat, 90);
      rig_.keyboard().noteOff(60 + beat);
    }
  });
  const Clock::time_point countOffStart = heard::play(client, 80, kAhead);
  learner.join();
  waitForTheEnd(countOffStart);

  expectHeardOnTime(rig_.capture(), countOffStart, rig_.service().folder(), rig_.name());
  if (rig_.kind() != TestRig::Kind::PipeWire) {
    // On JACK the stream plays into the server's physical playback ports.
    for (const char* port : {"pianocorvida:outport 0", "pianocorvida:outport 1"}) {
      std::vector<std::string> to = rig_.jack().connections(port);
      EXPECT_TRUE(std::any_of(to.begin(), to.end(), [](const std::string& name) {
        return name.rfind("system:playback_", 0) == 0;
      })) << port << " plays into " << ::testing::PrintToString(to);
    }
  }
  // The accompaniment went to the built-in synthesizer, none to the MIDI destination.
  EXPECT_EQ(rig_.synth().messages().size(), 0u);

  // A key reaches the service with the JACK period that carries it: on the long
  // periods' rig up to 85 ms after it was pressed.
  const double keyWithinMs = 60 + 1000.0 * rig_.jack().periodFrames() / rig_.sampleRate();
  Json::Value report = client.call(10)["data"];
  ASSERT_EQ(report["eventList"].size(), static_cast<unsigned>(kBeats)) << report;
  for (int beat = 0; beat < kBeats; ++beat) {
    EXPECT_NEAR(report["eventList"][beat]["time"].asInt(), beat * heard::kBeatMs + 100,
                keyWithinMs)
        << report;
  }
  const std::string after = rig_.service().log();
  EXPECT_EQ(after.find(chosen), after.rfind(chosen)) << "the same choice was logged twice";
}

// A learner who plays along with the keyboard unplugged and no MIDI system at all (no
// ALSA sequencer, no JACK server): the song is prepared and heard all the same.
TEST_F(PerformanceHeard, WithoutAnyMidiSystemTheAccompanimentStillSounds) {
  if (rig_.kind() != TestRig::Kind::PipeWire) GTEST_SKIP() << "needs a sound server without JACK";
  ASSERT_TRUE(rig_.start());
  rig_.service().setSoundFonts(TestService::SoundFonts::Visible);
  // Without pw-jack's library path the service's JACK client finds no server.
  const char* path = std::getenv("LD_LIBRARY_PATH");
  const std::string libraryPath = path != nullptr ? path : "";
  unsetenv("LD_LIBRARY_PATH");
  bool started = rig_.startService();
  setenv("LD_LIBRARY_PATH", libraryPath.c_str(), 1);
  ASSERT_TRUE(started);
  TestClient client;
  ASSERT_TRUE(client.connect());
  ASSERT_NO_FATAL_FAILURE(heard::prepare(client, kBeats));
  // The keyboard on PipeWire's JACK layer is out of its reach: no MIDI at all.
  EXPECT_EQ(client.call(3)["data"], Json::Value(Json::arrayValue));
  rig_.capture().clear();
  const Clock::time_point countOffStart = heard::play(client, 80, kAhead);
  waitForTheEnd(countOffStart);
  expectHeardOnTime(rig_.capture(), countOffStart, rig_.service().folder(), "pipewire, no MIDI system");
  EXPECT_EQ(client.call(10)["data"]["eventList"].size(), 0u);
}

// Mid-song, another program changes the JACK server's buffer size, which stops the
// service's stream for good. With the metronome off no word or click comes to open it
// again: the stream's owner does, and the rest of the song is heard on its notes'
// instants, nothing overdue stacked where the stream resumed.
TEST_F(PerformanceHeard, AnOutputLostMidSongIsOpenedAgainAndTheSongGoesOn) {
  if (rig_.kind() == TestRig::Kind::PipeWire) GTEST_SKIP() << "needs a JACK server's buffer size";
  const int kSongBeats = 10;
  TestClient client;
  ASSERT_NO_FATAL_FAILURE(startWithSong(client, kSongBeats));
  rig_.capture().clear();

  const milliseconds lostAt(heard::kCountOffMs + 2 * heard::kBeatMs);
  std::thread otherProgram([&] {
    std::this_thread::sleep_until(Clock::now() + kAhead + lostAt);
    jack_status_t status;
    jack_client_t* other = jack_client_open("other program", JackNoStartServer, &status);
    if (other == nullptr) return;
    // Halved: a server whose periods grow opens its clients slower still.
    jack_set_buffer_size(other, rig_.jack().periodFrames() / 2);
    jack_client_close(other);
  });
  const Clock::time_point countOffStart = heard::play(client, 0, kAhead);
  otherProgram.join();
  std::this_thread::sleep_until(countOffStart +
                                milliseconds(heard::kCountOffMs + kSongBeats * heard::kBeatMs + 600));

  // Noticed within eight periods, opened again by the next watch, and a JACK client
  // takes up to a second to open on long periods: the notes from 2.5 s on are the song
  // going on, on a clock that has settled.
  EXPECT_EQ(expectNotesOnTimeFrom(rig_, countOffStart, kSongBeats, lostAt.count() + 2500), 3);
  const std::string log = rig_.service().log();
  EXPECT_NE(log.find("[SoundOutput] the sound output stopped playing"), std::string::npos);
  if (HasFailure()) std::printf("%s\n", log.c_str());
}

// Mid-song the learner's sound server is restarted (a JACK server at another rate: a
// setting changed): the stream's owner opens the output on the new server, the
// synthesizer follows its rate with the song's settings, and the rest of the song is
// heard on its instants.
TEST_F(PerformanceHeard, ASoundServerRestartedMidSongIsFollowed) {
  const int kSongBeats = 16;
  TestClient client;
  ASSERT_NO_FATAL_FAILURE(startWithSong(client, kSongBeats));
  const uint32_t rateBefore = rig_.sampleRate();
  const bool pipeWire = rig_.kind() == TestRig::Kind::PipeWire;
  const TestRig::Kind other =
      rateBefore == 22050 ? TestRig::Kind::Jack48000 : TestRig::Kind::Jack22050;
  const milliseconds lostAt(heard::kCountOffMs + 2 * heard::kBeatMs);
  const Clock::time_point countOffStart = heard::play(client, 0, kAhead);
  std::this_thread::sleep_until(countOffStart + lostAt);
  rig_.stopServer();
  rig_.dropClients();
  ASSERT_TRUE(pipeWire ? rig_.restartServer() : rig_.restartServerAs(other));
  if (!pipeWire) {
    ASSERT_NE(rig_.sampleRate(), rateBefore);
  }
  std::this_thread::sleep_until(countOffStart +
                                milliseconds(heard::kCountOffMs + kSongBeats * heard::kBeatMs + 600));

  // A new server and the service's clients on it take a few seconds to come up (two on
  // a quiet machine).
  EXPECT_EQ(expectNotesOnTimeFrom(rig_, countOffStart, kSongBeats, lostAt.count() + 4500), 5);
  const std::string log = rig_.service().log();
  EXPECT_NE(log.find("[SoundOutput] stream open: " + std::to_string(rig_.sampleRate()) + " Hz"),
            std::string::npos);
  if (HasFailure()) std::printf("%s\n", log.c_str());
}

