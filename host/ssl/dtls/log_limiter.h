// One log line per period for an event that an outside party can repeat at will (a flood of
// bad datagrams): the first is logged, the rest of the period only counted.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

class LogLimiter {
 public:
  explicit LogLimiter(std::chrono::milliseconds period) : period_(period) {}

  // True when a line may be written now; `suffix` then tells how many were held back.
  bool Allow(std::string* suffix) {
    const auto now = std::chrono::steady_clock::now();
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
  std::chrono::milliseconds period_;
  std::mutex mutex_;
  bool any_ = false;
  std::chrono::steady_clock::time_point last_{};
  uint64_t held_ = 0;
};
