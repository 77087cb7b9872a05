// The accompaniment's way to a MIDI destination on a JACK server: a port of the
// service's own that writes each message on the frame of its instant. RtMidiOut's JACK
// port writes every message at the first frame of the next cycle, so a sound module
// playing into the same output as the clicks was up to a period behind them.
//
// One sender thread at a time (the accompaniment's owner guards it); the process
// callback takes the messages through a lock-free queue, allocates nothing and logs
// nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include <boost/lockfree/spsc_queue.hpp>
#include <jack/types.h>

#include "platform/linux/midi_message.h"

namespace platform {

class JackMidiOutput {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects a port named portName, of a client named clientName, to destination (a
  // port's full name as RtMidiOut lists it), and to nothing else. The client is made at
  // the first open and made again once the server it was on has ended and the MIDI
  // system has settled. Every open after a close starts a new run of messages. False when no server answers or the port cannot be connected.
  bool open(const std::string& clientName, const std::string& portName,
            const std::string& destination);
  // Queues a message (at most kMaxMidiMessageBytes) to be written on the frame of
  // `at`, at once when that frame has passed. Messages go out in the order sent. False when the queue is full or the
  // message too long: it is left out.
  bool send(const unsigned char* message, uint32_t size, Clock::time_point at);
  // What is queued and not written yet is dropped, except what ends sound (Note Offs,
  // All Notes Off, the pedal let go), which is written at once: no note of the
  // destination is left hanging. The connection stays
  // until the next open names another destination.
  void close();

 private:
  struct Message {
    MidiMessage midi;
    int64_t atNs = 0;          // the instant, in ns of the steady clock
    uint64_t opening = 0;      // the open() it was sent under
  };
  static int process(jack_nframes_t frames, void* self);
  static void onServerEnd(void* self);
  bool connectOnly(const std::string& destination);

  jack_client_t* client_ = nullptr;   // left undeleted once its server ended: libjack frees it
  jack_port_t* port_ = nullptr;
  double rate_ = 0;                   // the server's sample rate, frames a second
  std::atomic<bool> serverEnded_{false};
  // Counts open() calls; messages of an earlier one are closed ones. Written by the
  // sender, read by the process callback.
  std::atomic<uint64_t> opening_{0};
  boost::lockfree::spsc_queue<Message, boost::lockfree::capacity<4096>> queue_;
};

}  // namespace platform
