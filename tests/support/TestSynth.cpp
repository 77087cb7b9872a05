/*
 * Records the MIDI that reaches one JACK input port, with timestamps. plug() opens the client once
 * and registers the port, then waits until the server lists it; unplug() withdraws the port.
 * process() runs on JACK's thread and appends messages to messages_ under mutex_, then wakes
 * waiters on arrived_. The test thread reads that list through messages(), clear() and
 * waitForCount(). port_ is the only state the callback shares with plug()/unplug() without the
 * lock.
 */
#include "tests/support/TestSynth.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <thread>

#include "tests/support/TestJack.h"
#include "tests/support/TestKeyboard.h"
#include "tests/support/TestService.h"

TestSynth::TestSynth(TestJack& jack, const std::string& clientName, const std::string& portName)
    : jack_(jack), clientName_(clientName), portName_(portName) {}

TestSynth::~TestSynth() {
  if (client_ != nullptr) jack_client_close(client_);
}

int TestSynth::process(jack_nframes_t frames, void* self) {
  auto* synth = static_cast<TestSynth*>(self);
  const double secondsPerFrame = 1.0 / jack_get_sample_rate(synth->client_);
  // The cycle's start is now minus the frames already past. At 48000 Hz, 96 frames elapsed gives
  // now − 2 ms, and an event at frame 48 then arrives at cycleStart + 1 ms.
  const auto cycleStart = std::chrono::steady_clock::now() -
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(
                                  jack_frames_since_cycle_start(synth->client_) * secondsPerFrame));
  jack_port_t* port = synth->port_.load();
  // After unplug() the callback touches no buffer.
  if (port == nullptr) return 0;
  void* buffer = jack_port_get_buffer(port, frames);
  uint32_t count = jack_midi_get_event_count(buffer);
  if (count == 0) return 0;
  {
    std::lock_guard<std::mutex> lock(synth->mutex_);
    for (uint32_t i = 0; i < count; ++i) {
      jack_midi_event_t event;
      // A failed event is counted and skipped, never retried in a later cycle.
      if (jack_midi_event_get(&event, buffer, i) != 0) {
        synth->unreadable_.fetch_add(1);
        continue;
      }
      const auto arrival = cycleStart + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                            std::chrono::duration<double>(event.time * secondsPerFrame));
      synth->messages_.push_back({{event.buffer, event.buffer + event.size}, arrival});
    }
  }
  synth->arrived_.notify_all();
  return 0;
}

bool TestSynth::listed() {
  std::vector<std::string> ports = jack_.midiSinks();
  return std::find(ports.begin(), ports.end(), name()) != ports.end();
}

bool TestSynth::plug() {
  if (client_ == nullptr) {
    jack_status_t status;
    // JackNoStartServer: with no running server this fails and plug() returns false, leaving
    // client_ null for a retry.
    client_ = jack_client_open(clientName_.c_str(), JackNoStartServer, &status);
    if (client_ == nullptr) return false;
    jack_set_process_callback(client_, &TestSynth::process, this);
    if (jack_activate(client_) != 0) return false;
  }
  if (port_.load() == nullptr) {
    port_.store(jack_port_register(client_, portName_.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                   JackPortIsInput, 0));
  }
  // eventually() stretches these 3 s by testTimeScale().
  return port_.load() != nullptr && eventually([this] { return listed(); }, std::chrono::seconds(3));
}

bool TestSynth::unplug() {
  // Swapping in null first stops later cycles from picking up the port before it is unregistered.
  jack_port_t* port = port_.exchange(nullptr);
  // The callback of the period under way may still hold the port: it ends first.
  if (port != nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    jack_port_unregister(client_, port);
  }
  return eventually([this] { return !listed(); }, std::chrono::seconds(3));
}

std::vector<TestSynth::Message> TestSynth::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

void TestSynth::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.clear();
}

bool TestSynth::waitForCount(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, scaled(timeout), [&] { return messages_.size() >= count; });
}

bool TestSynth::hearsFrom(TestKeyboard& keyboard, std::chrono::milliseconds timeout) {
  // Unlike waitForCount(), this deadline is not scaled.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool heard = false;
  while (!heard && std::chrono::steady_clock::now() < deadline) {
    keyboard.send({0xFE});
    heard = waitForCount(1, std::chrono::milliseconds(20));
  }
  // A probe still under way arrives after a cycle or two.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Drops every recorded message, not only the probes.
  clear();
  return heard;
}
