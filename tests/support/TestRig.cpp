/*
 * Builds one rig and moves it through its life: the constructor makes either a TestPipeWire or a
 * TestJack by kind, start() brings up the server, then the clients, then records the keyboard in
 * the service's database. The JACK object is the thread through every step: on the JACK kinds it
 * is made once and started again on each restart, while on PipeWire it is a client attached after
 * the servers answer and is dropped with the other clients. A restart is stopServer(), then
 * dropClients(), then restartServer(); the destructor follows the same rule of clients before
 * servers.
 */
#include "tests/support/TestRig.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/support/DeviceChecks.h"
#include "tests/support/TestClient.h"
#include "tests/support/TestJack.h"
#include "tests/support/TestJackCapture.h"
#include "tests/support/TestKeyboard.h"
#include "tests/support/TestMonitorCapture.h"
#include "tests/support/TestPipeWire.h"
#include "tests/support/TestService.h"
#include "tests/support/TestSynth.h"

namespace {

// Each JACK server start and each attach to PipeWire's JACK layer gets ten seconds.
const std::chrono::seconds kServerStart{10};
const int kDesktopJackPeriod = 256;
// 4096 frames at 48000 Hz: about 170 ms from a cycle to the speakers, as long as
// Bluetooth headphones take.
const int kLongJackPeriod = 4096;

}  // namespace

TestRig::TestRig(const Settings& settings)
    : settings_(settings), service_(std::make_unique<TestService>()) {
  if (settings_.kind == Kind::PipeWire) {
    // The variable wins over the settings; text that is not a number gives 0, which leaves
    // PipeWire its own quantum.
    if (const char* quantum = std::getenv("PIANOCORVIDA_TEST_PW_QUANTUM")) {
      settings_.pipeWireQuantum = static_cast<uint32_t>(std::strtoul(quantum, nullptr, 10));
    }
    pipeWire_ = std::make_unique<TestPipeWire>(settings_.pipeWireQuantum);
  } else {
    // Only the object is made here; startServer() starts the server on it.
    jack_ = std::make_unique<TestJack>();
  }
}

TestRig::TestRig(Kind kind) : TestRig(Settings{kind}) {}

TestRig::~TestRig() {
  webApplication_.reset();
  service_.reset();
  dropClients();
  // On PipeWire this is the attached client, so it goes before the servers that pipeWire_ ends.
  jack_.reset();
  pipeWire_.reset();
}

TestRig::Kind TestRig::kindFromEnvironment(Kind fallback) {
  const char* text = std::getenv("PIANOCORVIDA_TEST_RIG");
  if (text == nullptr) return fallback;
  // Exact, case-sensitive match against each nameOf(): "jacklong" gives JackLong, "JackLong" falls
  // back.
  for (Kind kind : {Kind::Jack22050, Kind::Jack48000, Kind::JackLong, Kind::PipeWire}) {
    if (std::strcmp(text, nameOf(kind)) == 0) return kind;
  }
  std::fprintf(stderr, "PIANOCORVIDA_TEST_RIG=%s names no rig; the %s rig runs\n", text,
               nameOf(fallback));
  return fallback;
}

const char* TestRig::nameOf(Kind kind) {
  switch (kind) {
    case Kind::Jack22050:
      return "jack22050";
    case Kind::Jack48000:
      return "jack48000";
    case Kind::JackLong:
      return "jacklong";
    case Kind::PipeWire:
      return "pipewire";
  }
  // Reached only by a value outside the enum.
  return "";
}

bool TestRig::start() {
  if (!startServer() || !plugClients()) return false;
  // The keyboard is stored as enabled with 21 and 108 as its lowest and highest notes.
  storeDevice(*service_, keyboard_->name(), true, 21, 108);
  return true;
}

bool TestRig::startServer() {
  switch (settings_.kind) {
    case Kind::Jack22050:
      // Only this kind takes its period from the settings; the other two use fixed periods.
      return jack_->start(kServerStart, settings_.periodFrames, settings_.realtime, 22050);
    case Kind::Jack48000:
      return jack_->start(kServerStart, kDesktopJackPeriod, settings_.realtime, 48000);
    case Kind::JackLong:
      return jack_->start(kServerStart, kLongJackPeriod, settings_.realtime, 48000);
    case Kind::PipeWire:
      // Checked before any PipeWire server starts, so a wrong launch leaves nothing running.
      if (!TestPipeWire::jackIsPipeWire()) {
        std::fprintf(stderr, "the PipeWire rig carries MIDI over PipeWire's JACK layer: run the "
                             "test program under pw-jack\n");
        return false;
      }
      if (!pipeWire_->start()) return false;
      // Replaces whatever jack_ held; on PipeWire it is null here after dropClients() or at first
      // start.
      jack_ = TestJack::attach(kServerStart);
      if (!jack_) std::fprintf(stderr, "PipeWire's JACK layer did not answer\n");
      return jack_ != nullptr;
  }
  return false;
}

bool TestRig::plugClients() {
  // First MIDI input port on the server: the service's output port 0 reaches it.
  synth_ = std::make_unique<TestSynth>(*jack_, "Test Synth");
  keyboard_ = std::make_unique<TestKeyboard>(*jack_, "Test Piano");
  // Short-circuit: when the synthesizer fails, the keyboard is never plugged.
  if (!synth_->plug() || !keyboard_->plug()) {
    std::fprintf(stderr, "the %s rig's synthesizer or keyboard did not appear\n", name());
    return false;
  }
  if (!settings_.capture) return true;
  if (pipeWire_) {
    // Records the monitor of the null sink the PipeWire rig plays into.
    capture_ = std::make_unique<TestMonitorCapture>(TestPipeWire::kSink,
                                                    pipeWire_->sampleRate());
  } else {
    capture_ = std::make_unique<TestJackCapture>();
  }
  if (capture_->start()) return true;
  std::fprintf(stderr, "the %s rig's capture did not start\n", name());
  return false;
}

bool TestRig::startService() { return service_->start(); }

bool TestRig::connectWebApplication(std::chrono::milliseconds within) {
  webApplication_ = std::make_unique<TestClient>();
  // The connection must succeed first; then serviceListensToKeyboard() is polled until it holds or
  // `within` passes.
  return ::connectWebApplication(*webApplication_) &&
         eventually([this] { return serviceListensToKeyboard(); }, within);
}

bool TestRig::serviceListensToKeyboard() { return serviceListensTo(*jack_, *keyboard_); }

void TestRig::stopServer() {
  if (pipeWire_) {
    pipeWire_->stop();
  } else {
    jack_->stop();
  }
}

void TestRig::dropClients() {
  capture_.reset();
  keyboard_.reset();
  synth_.reset();
  // On the JACK kinds jack_ stays, since startServer() starts its server again.
  if (pipeWire_) jack_.reset();  // the attached client, of the server that ended
}

// plugClients() assigns new synthesizer, keyboard and capture objects, releasing any still held.
bool TestRig::restartServer() { return startServer() && plugClients(); }

bool TestRig::restartServerAs(Kind kind) {
  // The PipeWire rig cannot switch kinds, and a JACK rig cannot become one, since it has no
  // TestPipeWire.
  if (pipeWire_ || kind == Kind::PipeWire) return false;
  settings_.kind = kind;
  return restartServer();
}

uint32_t TestRig::sampleRate() const {
  if (pipeWire_) return pipeWire_->sampleRate();
  // 0 when no JACK object is held.
  return jack_ ? jack_->sampleRate() : 0;
}

std::vector<unsigned char> TestRig::delivered(const std::vector<unsigned char>& message) const {
  // Only a three-byte Note On with velocity 0 changes: {0x93, 60, 0} becomes {0x83, 60, 64},
  // keeping channel 3 and the note.
  if (settings_.kind == Kind::PipeWire && message.size() == 3 && (message[0] & 0xF0) == 0x90 &&
      message[2] == 0) {
    return {static_cast<unsigned char>(0x80 | (message[0] & 0x0F)), message[1], 64};
  }
  return message;
}
