// The log of refused activations. Any account can connect to an elevated host's activation
// socket as often as it likes, so refusals are only counted as they come, and one line per
// period (at most one a second) tells whom and how many.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock/monotonic.h"

class RefusedActivations {
 public:
  using Write = std::function<void(const std::string& line)>;
  static constexpr std::chrono::milliseconds kPeriod{1000};

  explicit RefusedActivations(
      Write write, platform::clock::Monotonic& clock = platform::clock::SystemMonotonic(),
      std::chrono::milliseconds period = kPeriod);
  // Writes what is still counted: a host that ends keeps its last refusals in the log.
  ~RefusedActivations();
  RefusedActivations(const RefusedActivations&) = delete;
  RefusedActivations& operator=(const RefusedActivations&) = delete;

  // Counts one refusal of `uid` (nothing: a peer whose uid could not be read). When it starts a
  // period, answers in how many milliseconds Due must be called.
  std::optional<int64_t> Refused(std::optional<uid_t> uid);
  // At the end of the period: writes its one line and answers nothing. Before it: writes nothing
  // and answers the milliseconds still left.
  std::optional<int64_t> Due();

 private:
  void WriteCounted();

  Write write_;
  platform::clock::Monotonic& clock_;
  int64_t period_;
  int64_t started_ = 0;
  uint64_t count_ = 0;  // 0: no period running
  // The first few distinct peers of the period, in order; nothing stands for an unknown uid.
  std::vector<std::optional<uid_t>> peers_;
  bool morePeers_ = false;
};
