// The one monotonic clock of the host: milliseconds since an arbitrary start, never going back,
// and a wait until a moment. Every time limit and keep-alive reads it; tests drive a fake.
#pragma once

#include <cstdint>
#include <memory>

namespace platform::clock {

class Monotonic {
 public:
  virtual ~Monotonic() = default;
  virtual int64_t NowMs() = 0;
  // Returns once NowMs() has reached `deadline_ms` (a fake clock may also let go earlier).
  virtual void SleepUntilMs(int64_t deadline_ms) = 0;
};

// steady_clock; lives for the process.
Monotonic& SystemMonotonic();
std::shared_ptr<Monotonic> SharedSystemMonotonic();
// SystemMonotonic().NowMs().
int64_t MonotonicMs();

}  // namespace platform::clock
