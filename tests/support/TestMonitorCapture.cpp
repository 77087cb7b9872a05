/*
 * Records a PipeWire sink's monitor into the TestAudioCapture frame ring. start() builds a thread
 * loop, a context, a core and an input stream aimed at sink_, asking for two float channels at
 * rate_, then starts a collector thread and waits for the first frames. On each cycle process()
 * dequeues the buffer and dates it from the stream's time. It reduces each frame to the peak of
 * its channels, feeds the frames to the ring in blocks, and counts missed cycles from gaps in the
 * tick count. stop() checks each object before tearing it down, so start() also uses it to undo a
 * partial setup.
 */
#include "tests/support/TestMonitorCapture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include "tests/support/TestService.h"

namespace {

const uint32_t kChannels = 2;
const uint32_t kBlockFrames = 256;  // frames handed to the ring at a time
const std::chrono::milliseconds kCollectInterval{20};

}  // namespace

TestMonitorCapture::TestMonitorCapture(const std::string& sink, uint32_t rate) : sink_(sink) {
  rate_ = rate;
}

TestMonitorCapture::~TestMonitorCapture() { stop(); }

bool TestMonitorCapture::start() {
  if (loop_ != nullptr) return true;
  static std::once_flag initialized;
  // pw_init runs once per process, however many captures are made or started.
  std::call_once(initialized, [] { pw_init(nullptr, nullptr); });
  loop_ = pw_thread_loop_new("test monitor capture", nullptr);
  if (loop_ == nullptr || pw_thread_loop_start(loop_) != 0) {
    stop();
    return false;
  }
  // The loop thread already runs, so the objects it serves are made and connected only while its
  // lock is held.
  pw_thread_loop_lock(loop_);
  // A static table: the listener keeps pointing at it for the whole life of the stream.
  static const pw_stream_events events = [] {
    pw_stream_events made{};
    made.version = PW_VERSION_STREAM_EVENTS;
    made.process = &TestMonitorCapture::process;
    return made;
  }();
  // PipeWire's real-time client settings: a capture thread at normal priority misses
  // cycles of a small quantum on a busy machine, and the frames of a missed cycle are
  // gone.
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                            pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  core_ = context_ == nullptr ? nullptr : pw_context_connect(context_, nullptr, 0);
  stream_ = core_ == nullptr
                ? nullptr
                : pw_stream_new(core_, "test monitor capture",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio",
                                                  PW_KEY_MEDIA_CATEGORY, "Capture",
                                                  PW_KEY_MEDIA_ROLE, "Music",
                                                  PW_KEY_STREAM_CAPTURE_SINK, "true",
                                                  PW_KEY_TARGET_OBJECT, sink_.c_str(), nullptr));
  if (stream_ != nullptr) {
    listener_ = std::make_unique<spa_hook>();
    pw_stream_add_listener(stream_, listener_.get(), &events, this);
  }
  uint8_t storage[512];
  // The format pod is built in the 512 bytes on the stack and is only needed until
  // pw_stream_connect has taken it.
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
  spa_audio_info_raw format = SPA_AUDIO_INFO_RAW_INIT(.format = SPA_AUDIO_FORMAT_F32,
                                                      .rate = rate_, .channels = kChannels);
  const spa_pod* params[1] = {
      spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
  // A failure earlier in the chain leaves stream_ null and sets connected to -1, so every failure
  // reaches the same message and stop() below.
  const int connected =
      stream_ == nullptr
          ? -1
          : pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                              static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                           PW_STREAM_FLAG_MAP_BUFFERS |
                                                           PW_STREAM_FLAG_RT_PROCESS),
                              params, 1);
  pw_thread_loop_unlock(loop_);
  if (connected == 0) {
    collector_ = std::thread([this] {
      // The collector empties the ring every 20 ms under mutex_, so the ring does not fill while a
      // test is not analysing.
      while (!stopping_) {
        std::this_thread::sleep_for(kCollectInterval);
        std::lock_guard<std::mutex> lock(mutex_);
        collect();
      }
    });
    // Success needs process() to have counted at least one frame, not just a connected stream.
    if (eventually([this] { return framesRead_.load() > 0; }, std::chrono::seconds(5))) {
      return true;
    }
  }
  std::fprintf(stderr, "the monitor of %s gave no sound\n", sink_.c_str());
  stop();
  return false;
}

void TestMonitorCapture::stop() {
  stopping_ = true;
  if (collector_.joinable()) collector_.join();
  if (loop_ == nullptr) return;
  // The loop is stopped before anything is freed, then the stream, core and context go in the
  // reverse of their creation.
  pw_thread_loop_stop(loop_);
  if (stream_ != nullptr) pw_stream_destroy(stream_);
  stream_ = nullptr;
  if (core_ != nullptr) pw_core_disconnect(core_);
  core_ = nullptr;
  if (context_ != nullptr) pw_context_destroy(context_);
  context_ = nullptr;
  pw_thread_loop_destroy(loop_);
  loop_ = nullptr;
}

void TestMonitorCapture::process(void* self) {
  TestMonitorCapture* capture = static_cast<TestMonitorCapture*>(self);
  pw_buffer* buffer = pw_stream_dequeue_buffer(capture->stream_);
  if (buffer == nullptr) return;
  pw_time time{};
  pw_stream_get_time_n(capture->stream_, &time, sizeof(time));
  spa_data& data = buffer->buffer->datas[0];
  // Offset and size are clamped to maxsize so the reads never pass the mapped buffer. For example,
  // 2048 bytes at 8 bytes per stereo float frame give 256 frames.
  const uint32_t offset = std::min(data.chunk->offset, data.maxsize);
  const uint32_t frames = std::min(data.chunk->size, data.maxsize - offset) /
                          static_cast<uint32_t>(kChannels * sizeof(float));
  const float* samples =
      data.data == nullptr
          ? nullptr
          : reinterpret_cast<const float*>(static_cast<const uint8_t*>(data.data) + offset);
  // A cycle that started past where this one should: the capture missed cycles.
  if (capture->nextTicks_ != 0 && time.ticks > capture->nextTicks_) {
    capture->countDropped(time.ticks - capture->nextTicks_);
  }
  capture->nextTicks_ = time.ticks + frames;
  // The sink, which drives the graph, hands its monitor out at a cycle's start: what
  // it took from its players in the cycle before.
  const int64_t tookAt = time.now - static_cast<int64_t>(frames) * 1000000000 / capture->rate_;
  Frame block[kBlockFrames];
  for (uint32_t done = 0; done < frames;) {
    const uint32_t count = std::min(frames - done, kBlockFrames);
    for (uint32_t i = 0; i < count; ++i, ++done) {
      Frame& frame = block[i];
      frame.time = tookAt + static_cast<int64_t>(done) * 1000000000 / capture->rate_;
      frame.level = 0.0f;
      // A buffer with no data still yields frames of level 0, so the frame times stay continuous.
      for (uint32_t c = 0; samples != nullptr && c < kChannels; ++c) {
        frame.level = std::max(frame.level, std::fabs(samples[done * kChannels + c]));
      }
    }
    capture->feed(block, count);
  }
  capture->framesRead_ += frames;
  pw_stream_queue_buffer(capture->stream_, buffer);
}
