// When the packet worker looks again: at once while traffic is sparse, and while a stream runs
// not before a short interval after the last pass began, as a network card holds back its
// interrupts, so that one pass carries what would otherwise have been several wake-ups. A lone
// ping, keep-alives and DPD never wait.
#pragma once

#include <cstdint>

class PassPacer {
 public:
  // A stream runs once this many passes in a row moved something, each beginning within
  // kStreamGapUs of the one before; a pass that moves nothing or comes later ends it.
  static constexpr int kStreamPasses = 8;
  static constexpr int64_t kStreamGapUs = 1000;
  // While a stream runs, passes begin at most this often. Shorter intervals kept much of the
  // wake-ups' cost when measured, and a ping beside a stream waits milliseconds in the queues.
  static constexpr int64_t kIntervalUs = 400;

  // A pass begins (the poll returned).
  void Began(int64_t now_us);
  // The pass is over; how long to wait before the poll. `moved`: it moved packets or records;
  // `work_left`: it left work that polling cannot see, which is taken at once.
  int64_t WaitUs(int64_t now_us, bool moved, bool work_left);
  bool Streaming() const { return streak_ >= kStreamPasses; }

 private:
  int64_t began_ = INT64_MIN;
  int64_t previous_ = INT64_MIN;
  int streak_ = 0;
};
