/*
 * Folds a burst of refusals into one log line. The first Refused of a period notes the time and
 * returns the delay after which the caller has to call Due; later ones only add to the count and
 * the peers. Due or the destructor writes the line, and the next refusal opens a new period.
 */
#include "host/refused_activations.h"

#include <algorithm>
#include <utility>

namespace {
// Enough to tell a machine's accounts apart, short enough that one line stays one line.
constexpr size_t kNamedPeers = 4;

std::string Peer(const std::optional<uid_t>& uid) {
  return uid ? "uid " + std::to_string(*uid) : std::string("a peer of unknown uid");
}
}  // namespace

RefusedActivations::RefusedActivations(Write write, platform::clock::Monotonic& clock,
                                       std::chrono::milliseconds period)
    : write_(std::move(write)), clock_(clock), period_(period.count()) {}

RefusedActivations::~RefusedActivations() {
  if (count_) WriteCounted();
}

std::optional<int64_t> RefusedActivations::Refused(std::optional<uid_t> uid) {
  const bool starts = count_ == 0;
  if (starts) started_ = clock_.NowMs();
  ++count_;
  // Two empty optionals compare equal, so all unknown uids share one of the four places.
  if (std::find(peers_.begin(), peers_.end(), uid) == peers_.end()) {
    if (peers_.size() < kNamedPeers) {
      peers_.push_back(uid);
    } else {
      morePeers_ = true;
    }
  }
  if (!starts) return std::nullopt;
  return period_;
}

std::optional<int64_t> RefusedActivations::Due() {
  if (!count_) return std::nullopt;
  // Started at 5000 with a period of 1000, a call at 5400 answers 600 and one at 6000 writes.
  const int64_t left = started_ + period_ - clock_.NowMs();
  if (left > 0) return left;
  WriteCounted();
  return std::nullopt;
}

void RefusedActivations::WriteCounted() {
  std::string line = "Host: activation refused for ";
  for (size_t i = 0; i < peers_.size(); ++i) line += (i ? ", " : "") + Peer(peers_[i]);
  if (morePeers_) line += " and others";
  line += " (" + std::to_string(count_) + " refused since the last line)";
  // Cleared before write_ runs, so a refusal counted from inside it would open a new period.
  count_ = 0;
  peers_.clear();
  morePeers_ = false;
  write_(line);
}
