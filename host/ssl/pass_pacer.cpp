/*
 * Turns the start times of passes into a streak count, and from that the wait before the next
 * poll.
 */
#include "host/ssl/pass_pacer.h"

void PassPacer::Began(int64_t now_us) {
  previous_ = began_;
  began_ = now_us;
}

int64_t PassPacer::WaitUs(int64_t now_us, bool moved, bool work_left) {
  // INT64_MIN is ruled out first, because subtracting it could overflow.
  const bool close = previous_ != INT64_MIN && began_ - previous_ <= kStreamGapUs;
  if (!moved || !close) {
    streak_ = moved ? 1 : 0;
  } else if (streak_ < kStreamPasses) {
    ++streak_;
  }
  if (work_left || !Streaming()) return 0;
  const int64_t wait = began_ + kIntervalUs - now_us;
  return wait > 0 ? wait : 0;
}
