/*
 * Plays a stereo float stream through PipeWire's own API on a thread loop of its own. open makes
 * the loop, the context, the server connection and the stream under the loop's lock, registering
 * shared event tables whose callbacks get this object as their data, then polls until the first
 * process cycle has recorded its frame count or a failure is flagged. process runs every cycle on
 * the data thread: it turns the stream's timing into a latency in frames, has render fill the
 * buffer and queues it back. fail reports only the first error, and close sets the same flag
 * before tearing down in reverse order of creation.
 */
#include "platform/linux/pipewire_output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

namespace platform {

namespace {

// Two channels, matching the FL and FR positions offered in open and the 8-byte frame stride used
// in process.
const unsigned int kChannels = 2;
// open waits up to 5 s for the first cycle, checking every 5 ms, so about 1000 checks at most.
const std::chrono::seconds kFirstCycleTime{5};
const std::chrono::milliseconds kFirstCycleCheck{5};

// pw_init runs once per process, however many outputs open and from whichever thread.
void initializeOnce() {
  static std::once_flag initialized;
  std::call_once(initialized, [] { pw_init(nullptr, nullptr); });
}

}  // namespace

// Registered hooks must live as long as the listeners on core and stream, so they sit in a heap
// struct owned by the object; the header then needs only a declaration.
struct PipeWireOutput::Listeners {
  spa_hook core{};
  spa_hook stream{};
};

PipeWireOutput::PipeWireOutput(Render render, void* user, OnError onError)
    : render_(render), user_(user), onError_(onError), listeners_(new Listeners) {}

PipeWireOutput::~PipeWireOutput() { close(); }

void PipeWireOutput::fail(const std::string& text) {
  // exchange lets only the first caller report; later errors, and any after close set the flag,
  // are dropped.
  if (failed_.exchange(true)) return;
  onError_(text);
}

void PipeWireOutput::open(const std::string& name, unsigned int rate) {
  initializeOnce();
  rate_ = rate;
  loop_ = pw_thread_loop_new("sound pipewire", nullptr);
  if (loop_ == nullptr) throw std::runtime_error("PipeWire: no event loop");
  // The real-time client settings give the data thread a real-time priority where the
  // system allows it; a PipeWire without them still plays.
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                            pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  // Without the real-time client settings the context is made with the default configuration.
  if (context_ == nullptr) context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
  // Thrown with loop_ already set: close, run by the destructor, still stops and destroys what was
  // made.
  if (context_ == nullptr || pw_thread_loop_start(loop_) != 0) {
    throw std::runtime_error("PipeWire: no context");
  }

  // Built once and shared by every instance; each object passes itself as the data given to
  // add_listener.
  static const pw_core_events coreEvents = [] {
    pw_core_events made{};
    made.version = PW_VERSION_CORE_EVENTS;
    made.error = [](void* self, uint32_t id, int, int res, const char* message) {
      if (id != PW_ID_CORE) return;  // about one of the server's objects, not the link
      static_cast<PipeWireOutput*>(self)->fail(
          std::string("the PipeWire server: ") + (message != nullptr ? message : "") + " (" +
          std::strerror(-res) + ")");
    };
    return made;
  }();
  static const pw_stream_events streamEvents = [] {
    pw_stream_events made{};
    made.version = PW_VERSION_STREAM_EVENTS;
    made.state_changed = [](void* self, pw_stream_state, pw_stream_state state,
                            const char* error) {
      // Both an error and an unconnected state count as lost; close sets failed_ first, so its own
      // disconnect is not reported.
      if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
        static_cast<PipeWireOutput*>(self)->fail(
            std::string("the PipeWire stream ") +
            (error != nullptr ? std::string("failed: ") + error : "was disconnected"));
      }
    };
    made.process = &PipeWireOutput::process;
    return made;
  }();

  // The loop thread already runs, so core and stream are made and connected under its lock.
  pw_thread_loop_lock(loop_);
  std::string failure;
  core_ = pw_context_connect(context_, nullptr, 0);
  if (core_ == nullptr) {
    failure = std::string("no PipeWire server (") + std::strerror(errno) + ")";
  } else {
    pw_core_add_listener(core_, &listeners_->core, &coreEvents, this);
    stream_ = pw_stream_new(core_, name.c_str(),
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                              "Playback", PW_KEY_MEDIA_ROLE, "Music",
                                              PW_KEY_APP_NAME, name.c_str(), PW_KEY_NODE_NAME,
                                              name.c_str(), nullptr));
  }
  // stream_ stays null when no core connected, keeping that message; "no stream" is used only when
  // the core exists but the stream was not made.
  if (stream_ != nullptr) {
    pw_stream_add_listener(stream_, &listeners_->stream, &streamEvents, this);
    // 512 bytes hold the single EnumFormat pod; only F32 stereo at rate is offered, so the graph
    // converts for the sink.
    uint8_t storage[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    spa_audio_info_raw format{};
    format.format = SPA_AUDIO_FORMAT_F32;
    format.rate = rate;
    format.channels = kChannels;
    format.position[0] = SPA_AUDIO_CHANNEL_FL;
    format.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[1] = {
        spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
    // AUTOCONNECT lets the session manager pick the sink, MAP_BUFFERS gives data.data a mapped
    // pointer, and RT_PROCESS calls process on the data thread.
    const int connected = pw_stream_connect(
        stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                     PW_STREAM_FLAG_RT_PROCESS),
        params, 1);
    if (connected < 0) failure = std::string("PipeWire: ") + std::strerror(-connected);
  } else if (failure.empty()) {
    failure = "PipeWire: no stream";
  }
  opened_ = failure.empty();
  pw_thread_loop_unlock(loop_);
  if (!failure.empty()) throw std::runtime_error(failure);

  // Playing starts once the session manager links the stream to a sink and the sink's
  // cycles run.
  const Clock::time_point deadline = Clock::now() + kFirstCycleTime;
  // Ends on the first cycle's frames, a failure flagged by a callback, or the deadline.
  while (firstFrames_.load() == 0 && !failed_.load() && Clock::now() < deadline) {
    std::this_thread::sleep_for(kFirstCycleCheck);
  }
  if (failed_.load()) throw std::runtime_error("the PipeWire stream did not start");
  if (firstFrames_.load() == 0) {
    throw std::runtime_error("the PipeWire stream was not linked to a sink");
  }
}

void PipeWireOutput::process(void* self) {
  PipeWireOutput& output = *static_cast<PipeWireOutput*>(self);
  // With no free buffer the cycle is skipped and nothing is queued.
  pw_buffer* buffer = pw_stream_dequeue_buffer(output.stream_);
  if (buffer == nullptr) return;
  spa_data& data = buffer->buffer->datas[0];
  const uint32_t stride = kChannels * sizeof(float);
  // Example: maxsize 8192 bytes over an 8-byte stride gives 1024 frames; a request of 256 cuts it
  // to 256.
  uint32_t frames = data.maxsize / stride;
  if (buffer->requested != 0) frames = static_cast<uint32_t>(std::min<uint64_t>(frames, buffer->requested));
  if (data.data == nullptr) frames = 0;
  if (frames != 0) {
    pw_time time{};
    pw_stream_get_time_n(output.stream_, &time, sizeof(time));
    // The first frame queued now is heard after the frames still queued in the stream
    // and its resampler and the graph's delay to the device (counted at the graph's
    // rate), all from the cycle's start.
    uint64_t delay = 0;
    // Example: graph delay 1024 at rate 1/48000 with rate_ 44100 gives 1024 × 44100 / 48000 = 940
    // frames at the stream's rate.
    if (time.delay > 0 && time.rate.denom != 0) {
      delay = static_cast<uint64_t>(time.delay) * time.rate.num * output.rate_ / time.rate.denom;
    }
    const unsigned int latency = static_cast<unsigned int>(delay + time.queued + time.buffered);
    const Clock::time_point cycleAt =
        time.now > 0 ? Clock::time_point(std::chrono::nanoseconds(time.now)) : Clock::now();
    output.latencyFrames_.store(latency);
    output.render_(static_cast<float*>(data.data), frames, cycleAt, latency, output.user_);
    unsigned int none = 0;
    // Stores only while still 0, so periodFrames keeps the first cycle's count, which open's wait
    // loop watches for.
    output.firstFrames_.compare_exchange_strong(none, frames);
  }
  // The chunk tells the graph how many bytes are valid; with zero frames an empty buffer is still
  // queued.
  data.chunk->offset = 0;
  data.chunk->stride = static_cast<int32_t>(stride);
  data.chunk->size = frames * stride;
  buffer->size = frames;  // what the stream's time reports as queued
  pw_stream_queue_buffer(output.stream_, buffer);
}

void PipeWireOutput::close() {
  // A second call, explicit or from the destructor, returns here.
  if (loop_ == nullptr) return;
  failed_ = true;  // a stream closed on purpose is not reported as lost
  // Stopping the loop thread first keeps event callbacks from running while objects are destroyed.
  pw_thread_loop_stop(loop_);
  // Destroying the stream takes it off the data thread: no cycle renders after it.
  if (stream_ != nullptr) pw_stream_destroy(stream_);
  stream_ = nullptr;
  if (core_ != nullptr) pw_core_disconnect(core_);
  core_ = nullptr;
  if (context_ != nullptr) pw_context_destroy(context_);
  context_ = nullptr;
  pw_thread_loop_destroy(loop_);
  loop_ = nullptr;
  opened_ = false;
}

}  // namespace platform
