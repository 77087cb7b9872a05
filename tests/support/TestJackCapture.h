// Listens to the JACK graph of the test's server: a client with input ports that
// capture every audio output port of every other client (the "system" device and
// itself excepted). A port is connected as soon as it is registered, and RtAudio
// registers a stream's ports before it starts the stream, so even a stream that lives
// for one click is heard from its first frames; on a very busy machine the connection
// may come a few periods late (listensTo() tells when it is made). A frame's time is
// when the learner hears it: when its cycle ran, plus its place in the cycle, plus the
// playback latency of the server's physical ports (what a sound card adds).
#pragma once

#include <atomic>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include <jack/types.h>

#include "tests/support/TestAudioCapture.h"

class TestJackCapture : public TestAudioCapture {
 public:
  TestJackCapture() = default;
  ~TestJackCapture() override;  // closes the client: the server must still run

  // Opens the client on the server JACK_DEFAULT_SERVER names, activates it and
  // connects the ports already there; false when the server cannot be reached.
  bool start() override;

  // Full names of the audio output ports of other clients now in the graph.
  std::vector<std::string> sourcePorts() const;
  // True when the client has audio output ports and each is connected to the capture.
  bool listensTo(const std::string& client) const;

 private:
  static int process(uint32_t frames, void* self);
  static void portRegistered(uint32_t portId, int registered, void* self);
  static void latencyChanged(jack_latency_callback_mode_t mode, void* self);
  void connectNewPorts();  // the connector thread
  void connect(jack_port_t* source);

  jack_client_t* client_ = nullptr;
  std::vector<jack_port_t*> inputs_;
  jack_port_t* speaker_ = nullptr;  // the server's first physical playback port
  // Set by start() and whenever the server's latencies change.
  std::atomic<int64_t> speakerLatencyNs_{0};
  void readSpeakerLatency();

  std::vector<uint32_t> newPorts_;  // guarded by mutex_
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread connector_;
};
