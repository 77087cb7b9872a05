// A learner's Linux desktop with a real kernel's sound stack, run inside the virtual
// machine of tests/vm/run-in-vm.sh: a USB keyboard reaches the service through the
// ALSA sequencer (a virtual raw MIDI port stands in for it), every desktop's "Midi
// Through" port is there too, and with no sound server the sound goes to ALSA's
// default device (the loopback card).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/DeviceChecks.h"
#include "tests/support/HeardPerformance.h"
#include "tests/support/PerformanceRequests.h"
#include "tests/support/TestAlsaCapture.h"
#include "tests/support/TestClient.h"
#include "tests/support/TestMidiFile.h"
#include "tests/support/TestPipeWire.h"
#include "tests/support/TestSeqKeyboard.h"
#include "tests/support/TestService.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The card number of the virtual raw MIDI card, -1 outside the virtual machine.
int virtualMidiCard() {
  std::ifstream cards("/proc/asound/cards");
  std::string line;
  while (std::getline(cards, line)) {
    if (line.find("VirMIDI") != std::string::npos) return std::stoi(line);
  }
  return -1;
}

std::string oneNoteSong() {
  TestMidiFile song(1, 480);
  song.track().tempo(0, 100);
  song.track().noteOn(0, 0, 72, 100).noteOff(1920, 0, 72);
  return song.bytes();
}

// The stop command's report: the pitch name and time of each key.
std::vector<std::pair<std::string, int>> stopAndReport(TestClient& client) {
  std::vector<std::pair<std::string, int>> reported;
  const Json::Value report = client.call(10, Json::Value(), "test-client", milliseconds(30000));
  for (const Json::Value& event : report["data"]["eventList"]) {
    reported.emplace_back(event["noteList"][0]["pitch"].asString(), event["time"].asInt());
  }
  return reported;
}

// One performance of a one-note song in which the learner plays `notes` on `press`
// after the count-off, 300 ms apart; the pitch names and times the stop command reports.
template <typename Press>
std::vector<std::pair<std::string, int>> performance(TestClient& client,
                                                     const std::vector<unsigned char>& notes,
                                                     Press press) {
  Excerpt excerpt;
  excerpt.songId = 1;
  EXPECT_EQ(client.call(9, countOffData(excerpt))["responseCode"], 0);
  Clock::time_point countOffStart;
  const std::string start = startTimeText(milliseconds(1500), &countOffStart);
  std::thread learner([&] {
    for (size_t i = 0; i < notes.size(); ++i) {
      std::this_thread::sleep_until(countOffStart + milliseconds(kCountOffMs + 100 + 300 * i));
      press(notes[i]);
    }
  });
  TestClient player;
  EXPECT_TRUE(player.connect());
  const Json::Value played =
      player.call(12, playData(start, 100, 80), "test-client", milliseconds(60000));
  learner.join();
  EXPECT_EQ(played["responseCode"], 0) << played;
  // The learner stops once the excerpt is over, not on the last key: a key takes a while
  // from the sequencer to the service under emulation.
  std::this_thread::sleep_until(countOffStart + milliseconds(kCountOffMs + 2000));
  return stopAndReport(client);
}

std::vector<std::string> pitches(const std::vector<std::pair<std::string, int>>& reported) {
  std::vector<std::string> names;
  for (const auto& event : reported) names.push_back(event.first);
  return names;
}

std::string listedNames(TestClient& client) {
  std::string names;
  const Json::Value answer = client.call(3);
  for (const Json::Value& entry : answer["data"]) names += entry["deviceName"].asString() + "\n";
  return names;
}

// The virtual raw MIDI port of `card` as code 3 lists it: under its sequencer name,
// without the sequencer's numbers. Waits until it is listed, chooses it and waits until
// code 7 names it.
std::string chooseKeyboard(TestClient& client, int card) {
  const std::string keyboard = "Virtual Raw MIDI " + std::to_string(card) + "-0:VirMIDI " +
                               std::to_string(card) + "-0";
  std::string listed;
  EXPECT_TRUE(eventually([&] {
    listed = listedNames(client);
    return listed.find(keyboard + "\n") != std::string::npos;
  })) << listed;
  EXPECT_EQ(listed.find("Midi Through"), std::string::npos) << listed;
  Json::Value chosen;
  chosen["deviceName"] = keyboard;
  EXPECT_EQ(client.call(4, chosen)["data"]["code"], 0);
  EXPECT_TRUE(eventually([&] { return client.call(7)["data"]["deviceName"] == keyboard; }));
  return keyboard;
}

// A key pressed and let go on the virtual raw MIDI port of `card`, which reaches the
// service through its sequencer client.
void pressKey(int card, unsigned char note) {
  const std::string port = "/dev/snd/midiC" + std::to_string(card) + "D0";
  const int fd = open(port.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << port;
  const unsigned char bytes[] = {0x90, note, 90, 0x80, note, 0};
  EXPECT_EQ(write(fd, bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
  close(fd);
}

// Every word, click and note of a heard performance of `beats` beats found once in the
// capture, and nothing else; the offsets are printed (emulation keeps no milliseconds:
// the host rigs measure those).
void expectEverySoundHeard(const TestAudioCapture& capture, Clock::time_point countOffStart,
                           int beats, const std::string& serviceFolder, const char* output) {
  size_t extra = 0;
  for (const heard::Sound& sound :
       heard::match(capture, countOffStart, beats, serviceFolder, &extra)) {
    std::printf("%s: %-5s due %4.0f ms, heard %+6.1f ms\n", output, sound.kind, sound.dueMs,
                sound.heardMs - sound.dueMs);
    EXPECT_FALSE(std::isnan(sound.heardMs)) << sound.kind << " due at " << sound.dueMs;
  }
  EXPECT_EQ(extra, 0u) << "sounds heard that were not played";
}

}  // namespace

TEST(LearnersDesktop, AKeyboardOnTheAlsaSequencerIsListedChosenAndRecordedBesideMidiThrough) {
  const int card = virtualMidiCard();
  if (card < 0) GTEST_SKIP() << "runs inside the virtual machine: tests/vm/run-in-vm.sh";
  TestService service;
  service.setSoundFonts(TestService::SoundFonts::Visible);
  ASSERT_TRUE(service.start());
  TestClient client;
  ASSERT_TRUE(connectWebApplication(client));

  // Listed under its sequencer name once the service has looked at the sequencer; the
  // through port never is. A performance: the learner plays C, D, E on the raw MIDI
  // port whose sequencer client the service listens to.
  chooseKeyboard(client, card);
  ASSERT_EQ(client.call(6, cacheSongData(1, oneNoteSong()))["data"]["code"], 0);
  const auto reported =
      performance(client, {60, 62, 64}, [&](unsigned char note) { pressKey(card, note); });
  ASSERT_EQ(pitches(reported), (std::vector<std::string>{"C", "D", "E"}));
  // Software emulation is slow: the order and the side of the first beat, not
  // milliseconds (the host rigs measure those).
  EXPECT_GE(reported[0].second, 0);
  EXPECT_LT(reported[0].second, reported[1].second);
  EXPECT_LT(reported[1].second, reported[2].second);

  // No sound server: words, clicks and the accompaniment went to ALSA's default device.
  const std::string log = service.log();
  EXPECT_TRUE(contains(log, "[SoundOutput] sound output: ALSA, device default")) << log;
  EXPECT_TRUE(contains(log, "[SoundOutput] stream open: ")) << log;
  EXPECT_EQ(service.stop(), 0);
}

// No sound server: the service plays to ALSA's default device, the loopback card, and
// the card's other side records it. Every word, click and note of a performance is
// heard once.
TEST(LearnersDesktop, APerformanceIsHeardThroughTheSoundCardWithoutASoundServer) {
  if (virtualMidiCard() < 0) GTEST_SKIP() << "runs inside the virtual machine: tests/vm/run-in-vm.sh";
  const int kBeats = 4;
  TestAlsaCapture capture("hw:Loopback,1,0", 48000);
  ASSERT_TRUE(capture.start());
  TestService service;
  service.setSoundFonts(TestService::SoundFonts::Visible);
  ASSERT_TRUE(service.start());
  TestClient client;
  ASSERT_TRUE(client.connect());
  ASSERT_NO_FATAL_FAILURE(heard::prepare(client, kBeats));
  const Clock::time_point countOffStart = heard::play(client, 80, milliseconds(1500));
  std::this_thread::sleep_until(countOffStart +
                                milliseconds(heard::kCountOffMs + kBeats * heard::kBeatMs + 1000));
  expectEverySoundHeard(capture, countOffStart, kBeats, service.folder(), "alsa loopback");
  const std::string log = service.log();
  EXPECT_TRUE(contains(log, "[SoundOutput] sound output: ALSA, device default")) << log;
  EXPECT_EQ(service.stop(), 0);
}

// No SoundFont: the accompaniment goes to the first MIDI destination, a sound module on
// the sequencer (a virtual raw MIDI port, as a USB sound module shows there), and never
// to Midi Through, which is listed before it. The module gets each beat's note once, in
// order; the offsets are printed.
TEST(LearnersDesktop, WithoutASoundFontTheAccompanimentGoesToTheSoundModule) {
  const int card = virtualMidiCard();
  if (card < 0) GTEST_SKIP() << "runs inside the virtual machine: tests/vm/run-in-vm.sh";
  const int kBeats = 4;
  const std::string module = "/dev/snd/midiC" + std::to_string(card) + "D0";
  const int fd = open(module.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0) << module;
  TestService service;
  ASSERT_TRUE(service.start());
  TestClient client;
  ASSERT_TRUE(client.connect());
  ASSERT_NO_FATAL_FAILURE(heard::prepare(client, kBeats));
  const Clock::time_point countOffStart = heard::play(client, 0, milliseconds(1500));
  // Note Ons of the drum channel as they come, with running status.
  std::vector<double> noteMs;
  unsigned char status = 0;
  std::vector<unsigned char> data;
  const Clock::time_point end =
      countOffStart + milliseconds(heard::kCountOffMs + kBeats * heard::kBeatMs + 1000);
  while (Clock::now() < end) {
    unsigned char byte;
    if (read(fd, &byte, 1) != 1) {
      std::this_thread::sleep_for(milliseconds(1));
      continue;
    }
    if (byte & 0x80) {
      status = byte;
      data.clear();
      continue;
    }
    data.push_back(byte);
    if ((status & 0xF0) == 0xC0 || data.size() < 2) continue;
    if (status == 0x99 && data[1] > 0) {
      noteMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - countOffStart).count());
    }
    data.clear();
  }
  close(fd);
  ASSERT_EQ(noteMs.size(), static_cast<size_t>(kBeats));
  for (int beat = 0; beat < kBeats; ++beat) {
    const double dueMs = heard::kCountOffMs + (beat + 0.5) * heard::kBeatMs;
    std::printf("sound module: note due %4.0f ms, came %+6.1f ms\n", dueMs, noteMs[beat] - dueMs);
    if (beat > 0) {
      EXPECT_GT(noteMs[beat], noteMs[beat - 1]);
    }
  }
  EXPECT_FALSE(contains(service.log(), "[ERROR]")) << service.log();
  EXPECT_EQ(service.stop(), 0);
}

TEST(LearnersDesktop, AKeyboardPluggedBackUnderAnotherNumberIsFollowedAndFoundAfterARestart) {
  if (virtualMidiCard() < 0) {
    GTEST_SKIP() << "runs inside the virtual machine: tests/vm/run-in-vm.sh";
  }
  const std::string keyboard = "USB Keys:USB Keys Port";
  auto keys = std::make_unique<TestSeqKeyboard>("USB Keys");
  ASSERT_TRUE(keys->plug());
  const int firstNumber = keys->client();
  // An earlier version stored the keyboard under its name with the sequencer's numbers:
  // it is found, and its row takes the name listed now, with its range.
  auto service = std::make_unique<TestService>();
  storeDevice(*service, keyboard + " " + std::to_string(firstNumber) + ":0", true, 36, 96);
  ASSERT_TRUE(service->start());
  TestClient client;
  ASSERT_TRUE(connectWebApplication(client));
  ASSERT_EQ(client.call(6, cacheSongData(1, oneNoteSong()))["data"]["code"], 0);
  ASSERT_TRUE(eventually([&] { return client.call(7)["data"]["deviceName"] == keyboard; },
                         std::chrono::seconds(10)))
      << listedNames(client);
  EXPECT_EQ(deviceRows(*service), keyboard + "|1|36|96");
  ASSERT_TRUE(eventually([&] { return keys->listened(); }, std::chrono::seconds(10)));
  auto press = [&](unsigned char note) { EXPECT_TRUE(keys->press(note)); };
  EXPECT_EQ(pitches(performance(client, {60, 62, 64}, press)),
            (std::vector<std::string>{"C", "D", "E"}));

  // Unplugged while the web application stays connected; another gadget takes the
  // keyboard's number, and the keyboard comes back under the next one.
  keys->unplug();
  ASSERT_TRUE(eventually([&] { return client.call(7)["data"]["deviceName"] == ""; },
                         std::chrono::seconds(10)));
  TestSeqKeyboard gadget("MIDI Gadget");
  ASSERT_TRUE(gadget.plug());
  ASSERT_TRUE(keys->plug());
  ASSERT_NE(keys->client(), firstNumber);
  ASSERT_TRUE(eventually([&] { return client.call(7)["data"]["deviceName"] == keyboard; },
                         std::chrono::seconds(10)))
      << listedNames(client);
  ASSERT_TRUE(eventually([&] { return keys->listened(); }, std::chrono::seconds(10)));
  EXPECT_EQ(pitches(performance(client, {65, 67, 69}, press)),
            (std::vector<std::string>{"F", "G", "A"}));

  // The next day: the devices come in another order and the service starts anew; the
  // stored keyboard is found by its name all the same.
  EXPECT_EQ(service->stop(), 0);
  const std::string log = service->log();
  keys->unplug();
  gadget.unplug();
  TestSeqKeyboard other("Pedal Board");
  ASSERT_TRUE(other.plug());
  ASSERT_TRUE(keys->plug());
  ASSERT_NE(keys->client(), firstNumber);
  ASSERT_TRUE(service->start());
  TestClient nextDay;
  ASSERT_TRUE(connectWebApplication(nextDay));
  EXPECT_TRUE(eventually([&] { return nextDay.call(7)["data"]["deviceName"] == keyboard; },
                         std::chrono::seconds(10)))
      << listedNames(nextDay);
  ASSERT_TRUE(eventually([&] { return keys->listened(); }, std::chrono::seconds(10)));
  EXPECT_EQ(pitches(performance(nextDay, {71, 72}, press)), (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(service->stop(), 0);
  const std::string secondLog = service->log();

  // Without the keyboard, the pedal board an earlier version stored under its numbered
  // name is the one found, with its range.
  keys->unplug();
  const std::string pedals = "Pedal Board:Pedal Board Port";
  storeDevice(*service, pedals + " " + std::to_string(other.client()) + ":0", false, 40, 80);
  ASSERT_TRUE(service->start());
  TestClient thirdDay;
  ASSERT_TRUE(connectWebApplication(thirdDay));
  EXPECT_TRUE(eventually([&] { return thirdDay.call(7)["data"]["deviceName"] == pedals; },
                         std::chrono::seconds(10)))
      << listedNames(thirdDay);
  EXPECT_EQ(deviceRows(*service), keyboard + "|0|36|96\n" + pedals + "|1|40|80");
  EXPECT_EQ(service->stop(), 0);
  // Nothing went wrong on the way.
  EXPECT_FALSE(contains(log + secondLog + service->log(), "[ERROR]"))
      << log << secondLog << service->log();
}

// PipeWire as desktops run it: WirePlumber finds the loopback card and makes it the
// default sink, at PipeWire's default quantum, and the service plays to it through a
// PipeWire stream of its own. A whole performance is heard on the card's other side
// while the keys the learner plays on the sequencer keyboard are recorded.
TEST(LearnersDesktop, APerformanceIsHeardThroughPipeWireOnTheSoundCardAndItsKeysRecorded) {
  const int card = virtualMidiCard();
  if (card < 0) GTEST_SKIP() << "runs inside the virtual machine: tests/vm/run-in-vm.sh";
  const int kBeats = 4;
  // PipeWire first: WirePlumber leaves a card alone while any of its PCM devices is open.
  TestPipeWire pipeWire(0, TestPipeWire::Sink::SoundCard);
  ASSERT_TRUE(pipeWire.start(std::chrono::seconds(60)));
  TestAlsaCapture capture("hw:Loopback,1,0", pipeWire.sampleRate());
  ASSERT_TRUE(capture.start());
  TestService service;
  service.setSoundFonts(TestService::SoundFonts::Visible);
  ASSERT_TRUE(service.start());
  TestClient client;
  ASSERT_TRUE(connectWebApplication(client));
  chooseKeyboard(client, card);
  ASSERT_NO_FATAL_FAILURE(heard::prepare(client, kBeats));

  // C, D, E a quarter beat after the first three beats.
  Clock::time_point countOffStart;
  const std::string start = startTimeText(milliseconds(1500), &countOffStart);
  std::thread learner([&] {
    for (int beat = 0; beat < 3; ++beat) {
      std::this_thread::sleep_until(countOffStart +
                                    milliseconds(heard::kCountOffMs + beat * heard::kBeatMs + 125));
      pressKey(card, static_cast<unsigned char>(60 + 2 * beat));
    }
  });
  const Json::Value played =
      client.call(12, playData(start, 100, 80), "test-client", milliseconds(60000));
  learner.join();
  EXPECT_EQ(played["responseCode"], 0) << played;
  std::this_thread::sleep_until(countOffStart +
                                milliseconds(heard::kCountOffMs + kBeats * heard::kBeatMs + 1000));
  expectEverySoundHeard(capture, countOffStart, kBeats, service.folder(), "pipewire on the card");
  EXPECT_EQ(pitches(stopAndReport(client)), (std::vector<std::string>{"C", "D", "E"}));

  const std::string log = service.log();
  EXPECT_TRUE(contains(log, "[SoundOutput] sound output: PipeWire, device alsa_output.")) << log;
  EXPECT_EQ(service.stop(), 0);
}
