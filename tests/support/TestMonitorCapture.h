// Records a sink's monitor through PipeWire's own API: what a learner hears from that
// sink, PipeWire's null sink on the PipeWire rig. The capture asks for no latency of
// its own, so the graph runs at the quantum the server and the other clients choose,
// as on a desktop.
//
// Frame times come from PipeWire's clock (CLOCK_MONOTONIC, the steady clock's). The
// sink drives the graph: it takes its players' frames as a cycle ends and hands them
// out on its monitor at the next cycle's start, so a buffer read in a cycle is dated
// one buffer before that cycle's time, frame n of it n frames later: when the sink
// took it, which for a sink reporting no latency of its own (the null sink) is when it
// is heard. Neither the capture's buffering nor a late reader makes sounds seem late.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/TestAudioCapture.h"

struct pw_context;
struct pw_core;
struct pw_stream;
struct pw_thread_loop;
struct spa_hook;

class TestMonitorCapture : public TestAudioCapture {
 public:
  // sink: the node whose monitor is recorded, at rate frames per second (the sink's
  // own, so that nothing is resampled).
  TestMonitorCapture(const std::string& sink, uint32_t rate);
  ~TestMonitorCapture() override;  // ends the recording (defined where spa_hook is known)

  // Connects to the PipeWire server of XDG_RUNTIME_DIR and waits until the first
  // frames arrive; false when none came within a few seconds.
  bool start() override;

 private:
  static void process(void* self);  // PipeWire's data thread, once per cycle
  void stop();

  std::string sink_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  std::unique_ptr<spa_hook> listener_;
  uint64_t nextTicks_ = 0;  // the data thread's: where the next cycle should start
  std::atomic<uint64_t> framesRead_{0};
  std::atomic<bool> stopping_{false};
  std::thread collector_;  // moves frames out of the ring while nobody analyses
};
