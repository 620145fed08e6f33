// A monotonic clock that moves only when the test says: Advance, or Release to let every
// waiter go at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/clock/monotonic.h"

namespace platform::testing {

class FakeMonotonic : public clock::Monotonic {
 public:
  int64_t NowMs() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  void SleepUntilMs(int64_t deadline) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return now_ >= deadline || released_; });
  }
  void Advance(int64_t ms) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += ms;
    cv_.notify_all();
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t now_ = 5'000'000;
  bool released_ = false;
};

}  // namespace platform::testing
