// One log line per period for an event that an outside party can repeat at will (a flood of
// bad datagrams): the first is logged, the rest of the period only counted.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/clock/monotonic.h"

class LogLimiter {
 public:
  explicit LogLimiter(std::chrono::milliseconds period,
                      platform::clock::Monotonic& clock = platform::clock::SystemMonotonic())
      : period_(period.count()), clock_(clock) {}

  // True when a line may be written now; `suffix` then tells how many were held back.
  bool Allow(std::string* suffix) {
    const int64_t now = clock_.NowMs();
    std::lock_guard<std::mutex> lock(mutex_);
    if (any_ && now - last_ < period_) {
      ++held_;
      return false;
    }
    *suffix = held_ ? " (" + std::to_string(held_) + " more not logged)" : std::string();
    any_ = true;
    last_ = now;
    held_ = 0;
    return true;
  }

 private:
  int64_t period_;
  platform::clock::Monotonic& clock_;
  std::mutex mutex_;
  bool any_ = false;
  int64_t last_ = 0;
  uint64_t held_ = 0;
};
