// A headless PipeWire of the test's own, as a learner's desktop runs it: a session
// dbus-daemon, pipewire, wireplumber and pipewire-pulse in a private XDG_RUNTIME_DIR
// (HOME and XDG_CONFIG_HOME under it), with a null audio sink as the default sink, or
// (in the virtual machine) the sound card WirePlumber finds.
// start() points this process's environment at it, so that every program started
// afterwards (the service, parec) reaches it: its Pulse server, its D-Bus and its JACK
// layer. The JACK layer is reached by programs whose libjack is PipeWire's: run the
// test program under pw-jack, as a desktop user runs JACK programs; the service
// inherits its LD_LIBRARY_PATH. Not for use from several threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class TestPipeWire {
 public:
  enum class Sink {
    Null,       // kSink, driven by PipeWire's own timer
    SoundCard,  // the first ALSA card WirePlumber finds, at full volume
  };
  // quantum: the graph's quantum in frames, forced; 0 leaves PipeWire's own (1024).
  // Makes the private folder; nothing runs yet.
  explicit TestPipeWire(uint32_t quantum = 0, Sink sink = Sink::Null);
  ~TestPipeWire();  // stops the servers, removes the folder, restores the environment
  TestPipeWire(const TestPipeWire&) = delete;
  TestPipeWire& operator=(const TestPipeWire&) = delete;

  // Starts the four servers and waits until the Pulse server names the sink as its
  // default. For a sound card it first waits until no PCM device of any card is open
  // (WirePlumber leaves a busy card alone), and the card starts in its stereo profile; false when that did not happen in time (the servers' output is then
  // printed, and what did start is stopped).
  bool start(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Ends the servers (SIGTERM, then SIGKILL after a bounded wait) and restores the
  // environment start() changed.
  void stop();
  // Ends one of the servers ("wireplumber": a desktop whose session manager is gone,
  // where the Pulse server still answers but no stream is ever linked to a sink);
  // false when it was not running.
  bool stopServer(const std::string& name);
  // True while every server started runs.
  bool running();

  // The null sink, and the Pulse source that records what it plays.
  static const char* const kSink;
  // The graph's rate, as desktops run it.
  uint32_t sampleRate() const { return 48000; }
  const std::string& folder() const { return folder_; }
  // What the servers printed so far, each under its name.
  std::string output() const;

  // True when this process's libjack is PipeWire's: it runs under pw-jack.
  static bool jackIsPipeWire();

 private:
  struct Server {
    std::string name;
    pid_t pid;  // -1 once it ended and was reaped
  };
  bool launch(const std::vector<std::string>& words);
  void end(Server& server);  // SIGTERM, then SIGKILL after a bounded wait; reaps it
  bool defaultSinkIsOurs() const;
  void setEnvironment(const std::string& name, const std::string& value);

  std::string folder_;
  uint32_t quantum_;
  Sink sink_;
  std::vector<Server> servers_;  // in start order
  // Environment values before start(), to put back at stop(); nullopt: was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnvironment_;
};
