#include "platform/linux/stream_clock.h"

#include <algorithm>

namespace platform {

namespace {

// A callback later than this (and than most of a period) after its frames were due
// may have left frames unheard; when the callbacks stay that late for longer than the
// output buffers, they did, and the clock is anchored anew.
const std::chrono::microseconds kLateCallback{2000};
const std::chrono::milliseconds kAnchorWindow{250};

}  // namespace

void StreamClock::start(unsigned int rate, unsigned int periodFrames, unsigned int latencyFrames) {
  rate_ = rate;
  periodFrames_ = periodFrames;
  latencyFrames_ = latencyFrames;
  lateLimit_ = std::max<Clock::duration>(kLateCallback, framesTime(periodFrames) * 3 / 4);
  windowFrames_ = static_cast<uint64_t>(std::chrono::duration<double>(kAnchorWindow).count() * rate);
  framesRendered_ = 0;
  anchorings_ = 0;
  lateSince_ = 0;
}

void StreamClock::setLatency(unsigned int latencyFrames) { latencyFrames_ = latencyFrames; }

StreamClock::Clock::duration StreamClock::framesTime(uint64_t frames) const {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(frames) / rate_));
}

void StreamClock::moveAnchor(Clock::time_point anchor) {
  anchor_ = anchor;
  ++anchorings_;
  earliestInWindow_ = Clock::duration::max();
  windowEnd_ = framesRendered_ + windowFrames_;
  lateSince_ = 0;
}

StreamClock::Clock::time_point StreamClock::nextFrameHeardAt(Clock::time_point now) {
  const Clock::duration late = now - (anchor_ + framesTime(framesRendered_));
  if (anchorings_ == 0) {
    moveAnchor(now - framesTime(framesRendered_));
  } else if (late > lateLimit_) {
    // Late at a burst's start, or stalled: told apart by whether a callback comes on
    // time again before the frames the output buffers have been rendered.
    if (lateSince_ == 0) {
      lateSince_ = framesRendered_ + 1;
      leastLateSince_ = late;
    }
    leastLateSince_ = std::min(leastLateSince_, late);
    const uint64_t buffered = std::max<uint64_t>(latencyFrames_, 2 * uint64_t{periodFrames_});
    if (framesRendered_ + 1 - lateSince_ > buffered) moveAnchor(anchor_ + leastLateSince_);
  } else {
    lateSince_ = 0;
    if (late < Clock::duration::zero()) {
      anchor_ += late;  // the truest callback yet
    } else {
      earliestInWindow_ = std::min(earliestInWindow_, late);
      if (framesRendered_ >= windowEnd_) {
        anchor_ += earliestInWindow_;
        earliestInWindow_ = Clock::duration::max();
        windowEnd_ = framesRendered_ + windowFrames_;
      }
    }
  }
  return anchor_ + framesTime(framesRendered_ + latencyFrames_);
}

}  // namespace platform
