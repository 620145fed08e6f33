// The relay's clock: monotonic milliseconds and a wait until a moment. Tests drive a fake one
// so the 1500 ms and 2000 ms limits pass without waiting.
#pragma once

#include <cstdint>
#include <memory>

class SplitDnsClock {
 public:
  virtual ~SplitDnsClock() = default;
  virtual int64_t NowMs() = 0;
  // Returns once NowMs() has reached `deadlineMs` (a fake clock may also let go earlier).
  virtual void SleepUntilMs(int64_t deadlineMs) = 0;
};

std::shared_ptr<SplitDnsClock> SteadySplitDnsClock();
