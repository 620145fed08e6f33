/*
 * Serves one process-wide clock object over steady_clock, handed out as a reference or a shared
 * pointer to the same instance.
 */
#include "platform/clock/monotonic.h"

#include <chrono>
#include <thread>

namespace platform::clock {

namespace {

class Steady : public Monotonic {
 public:
  int64_t NowMs() override { return MonotonicMs(); }
  void SleepUntilMs(int64_t deadline_ms) override {
    // A deadline already reached leaves zero or less, and the call returns at once.
    const int64_t left = deadline_ms - NowMs();
    if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(left));
  }
};

}  // namespace

int64_t MonotonicMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

Monotonic& SystemMonotonic() { return *SharedSystemMonotonic(); }

std::shared_ptr<Monotonic> SharedSystemMonotonic() {
  // Built on first use, which C++ makes thread-safe; this static pointer keeps the object alive
  // after callers drop theirs.
  static const std::shared_ptr<Monotonic> clock = std::make_shared<Steady>();
  return clock;
}

}  // namespace platform::clock
