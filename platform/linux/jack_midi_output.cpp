#include "platform/linux/jack_midi_output.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "platform/platform.h"

namespace platform {

namespace {

int64_t steadyNs(JackMidiOutput::Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

int JackMidiOutput::process(jack_nframes_t frames, void* self) {
  auto* output = static_cast<JackMidiOutput*>(self);
  void* buffer = jack_port_get_buffer(output->port_, frames);
  jack_midi_clear_buffer(buffer);
  // The cycle's first frame, on the steady clock: how far into the cycle this runs is
  // what JACK's own clock says.
  const double nsPerFrame = 1e9 / output->rate_;
  const int64_t cycleStartNs =
      steadyNs(Clock::now()) -
      std::llround(jack_frames_since_cycle_start(output->client_) * nsPerFrame);
  const uint64_t opening = output->opening_.load(std::memory_order_acquire);
  jack_nframes_t lastFrame = 0;
  while (output->queue_.read_available() > 0) {
    const Message& next = output->queue_.front();
    const int64_t aheadNs = next.atNs - cycleStartNs;
    const bool closed = next.opening != opening;
    jack_nframes_t frame = 0;
    if (!closed) {
      const double ahead = std::floor(static_cast<double>(aheadNs) / nsPerFrame);
      if (ahead >= frames) break;  // due in a later cycle
      frame = static_cast<jack_nframes_t>(std::max(ahead, 0.0));
    }
    // Overdue messages of this run play at once (the song catches up after a stall);
    // of a closed run only what ends sound.
    if (!closed || next.midi.endsSound()) {
      // JACK takes a cycle's events in frame order; one it has no room for is lost.
      lastFrame = std::max(lastFrame, frame);
      jack_midi_event_write(buffer, lastFrame, next.midi.bytes, next.midi.size);
    }
    output->queue_.pop();
  }
  return 0;
}

void JackMidiOutput::onServerEnd(void* self) {
  static_cast<JackMidiOutput*>(self)->serverEnded_.store(true);
}

bool JackMidiOutput::open(const std::string& clientName, const std::string& portName,
                          const std::string& destination) {
  if (client_ != nullptr && serverEnded_.load()) {
    client_ = nullptr;  // a dead client: libjack frees it (see midiSystemsEnded)
    port_ = nullptr;
  }
  if (client_ == nullptr) {
    if (!midiSystemSettled()) return false;
    jack_status_t status;
    jack_client_t* client = jack_client_open(clientName.c_str(), JackNoStartServer, &status);
    if (client == nullptr) return false;
    port_ = jack_port_register(client, portName.c_str(), JACK_DEFAULT_MIDI_TYPE,
                               JackPortIsOutput, 0);
    rate_ = jack_get_sample_rate(client);
    client_ = client;
    serverEnded_.store(false);
    jack_on_shutdown(client_, &JackMidiOutput::onServerEnd, this);
    jack_set_process_callback(client_, &JackMidiOutput::process, this);
    if (port_ == nullptr || jack_activate(client_) != 0) {
      jack_client_close(client_);
      client_ = nullptr;
      return false;
    }
  }
  opening_.fetch_add(1, std::memory_order_release);
  return connectOnly(destination);
}

bool JackMidiOutput::connectOnly(const std::string& destination) {
  // Asked of the server each time: a destination unplugged and plugged again under the
  // same name has lost the connection.
  if (jack_port_connected_to(port_, destination.c_str()) != 0) return true;
  jack_port_disconnect(client_, port_);
  const int connected = jack_connect(client_, jack_port_name(port_), destination.c_str());
  return connected == 0 || connected == EEXIST;
}

bool JackMidiOutput::send(const unsigned char* message, uint32_t size, Clock::time_point at) {
  Message queued;
  if (!queued.midi.assign(message, size)) return false;
  queued.atNs = steadyNs(at);
  queued.opening = opening_.load(std::memory_order_relaxed);
  return queue_.push(queued);
}

void JackMidiOutput::close() { opening_.fetch_add(1, std::memory_order_release); }

namespace {

// The accompaniment's one timed output; its owner guards every call (see platform.h).
JackMidiOutput& timedOutput() {
  static JackMidiOutput* output = new JackMidiOutput;  // lives as long as its client
  return *output;
}

}  // namespace

bool timedMidiOutputOpen(const std::string& clientName, const std::string& portName,
                         const std::string& destination) {
  if (midiApi() != RtMidi::UNIX_JACK) return false;
  return timedOutput().open(clientName, portName, destination);
}

bool timedMidiOutputSend(const unsigned char* message, uint32_t size, const SoundInstant& when) {
  return timedOutput().send(message, size, when.at);
}

void timedMidiOutputClose() { timedOutput().close(); }

}  // namespace platform
