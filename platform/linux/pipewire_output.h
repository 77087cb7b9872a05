// A playback stream on PipeWire's own API, for desktops whose Pulse server is PipeWire's.
// Its Pulse layer reports none of the graph's buffering (a stream at PipeWire's default
// quantum is heard some 50 ms after a Pulse client believes), while PipeWire's own
// stream timing says, every cycle, when the cycle began and how many frames lie between
// the stream and the device. The stream plays to the default sink at the rate it is
// opened with and asks no latency of its own: the graph keeps the quantum the desktop
// runs.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

struct pw_context;
struct pw_core;
struct pw_stream;
struct pw_thread_loop;
struct spa_hook;

namespace platform {

class PipeWireOutput {
 public:
  using Clock = std::chrono::steady_clock;
  // Fills frames of interleaved stereo float. The cycle they belong to began at
  // cycleAt, and their first frame is heard latencyFrames after it. Runs on PipeWire's
  // real-time data thread.
  using Render = void (*)(float* samples, unsigned int frames, Clock::time_point cycleAt,
                          unsigned int latencyFrames, void* user);
  // Told once why the stream stopped (the server went away, the stream failed); on
  // PipeWire's own thread.
  using OnError = void (*)(const std::string& text);

  PipeWireOutput(Render render, void* user, OnError onError);
  ~PipeWireOutput();  // closes
  PipeWireOutput(const PipeWireOutput&) = delete;
  PipeWireOutput& operator=(const PipeWireOutput&) = delete;

  // Connects to the PipeWire server of this session, starts playing (named name) at
  // rate and waits for the first cycle; throws std::runtime_error saying why it could
  // not. Called once.
  void open(const std::string& name, unsigned int rate);
  // False once the server went away or the stream failed.
  bool isOpen() const { return opened_.load() && !failed_.load(); }
  // Frames in the first cycle: the graph's quantum when the stream started.
  unsigned int periodFrames() const { return firstFrames_.load(); }
  // The latency the latest cycle was rendered with, in frames.
  unsigned int latencyFrames() const { return latencyFrames_.load(); }
  // Stops the stream and disconnects; no render runs after it returns.
  void close();

 private:
  struct Listeners;
  static void process(void* self);
  void fail(const std::string& text);

  Render render_;
  void* user_;
  OnError onError_;
  unsigned int rate_ = 0;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  std::unique_ptr<Listeners> listeners_;
  std::atomic<bool> opened_{false};
  std::atomic<bool> failed_{false};
  std::atomic<unsigned int> firstFrames_{0};    // written by the first cycle
  std::atomic<unsigned int> latencyFrames_{0};  // written by every cycle
};

}  // namespace platform
