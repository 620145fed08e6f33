// When the packet worker looks again: sparse traffic (a ping, its reply, keep-alives) never
// waits; a stream waits until the interval after its pass began, never less than nothing, and
// work left behind goes at once; a pass that moves nothing or comes after a pause ends the
// stream.
#include "host/ssl/pass_pacer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int64_t kInterval = PassPacer::kIntervalUs;

struct Pass {
  int64_t gap_us;     // from the last pass's beginning
  int64_t length_us;  // from its beginning to the wait
  bool moved;
  bool left;
  int64_t want;  // the wait
};

std::vector<Pass> Repeat(int n, Pass p) { return std::vector<Pass>(size_t(n), p); }

std::vector<Pass> Then(std::vector<Pass> a, const std::vector<Pass>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Eight quick moving passes: the stream is running from the eighth on.
std::vector<Pass> Stream() {
  return Then(Repeat(PassPacer::kStreamPasses - 1, {50, 10, true, false, 0}),
              {{50, 10, true, false, kInterval - 10}});
}

TEST(PassPacerTest, WaitsOnlyWhileAStreamRuns) {
  struct Case {
    std::string name;
    std::vector<Pass> passes;
  } cases[] = {
      {"a lone packet", {{1000000, 10, true, false, 0}}},
      {"pings 50 ms apart, each answered 0.3 ms later",
       Then(Repeat(5, {50000, 10, true, false, 0}), {{300, 10, true, false, 0},
                                                     {50000, 10, true, false, 0},
                                                     {300, 10, true, false, 0}})},
      {"seven quick passes are not yet a stream",
       Repeat(PassPacer::kStreamPasses - 1, {50, 10, true, false, 0})},
      {"a stream waits out the interval from its pass's beginning", Stream()},
      {"a stream keeps itself at the interval",
       Then(Stream(), Repeat(20, {kInterval, 30, true, false, kInterval - 30}))},
      {"a pass longer than the interval does not wait",
       Then(Stream(), {{kInterval, kInterval + 50, true, false, 0}})},
      {"work left behind goes at once, the stream goes on",
       Then(Stream(), {{50, 10, true, true, 0}, {50, 10, true, false, kInterval - 10}})},
      {"a pass that moved nothing ends it",
       Then(Stream(), {{50, 10, false, false, 0}, {50, 10, true, false, 0}})},
      {"a stream starts again after a pass that moved nothing",
       Then(Then(Stream(), {{50, 10, false, false, 0}}), Stream())},
      {"a pause ends it",
       Then(Stream(), {{PassPacer::kStreamGapUs + 1, 10, true, false, 0},
                       {50, 10, true, false, 0}})},
      {"a gap of the limit itself keeps it",
       Then(Stream(), {{PassPacer::kStreamGapUs, 10, true, false, kInterval - 10}})},
      {"keep-alives a few seconds apart", Repeat(10, {3000000, 5, true, false, 0})},
  };
  for (const Case& c : cases) {
    PassPacer pacer;
    int64_t now = 1000000000;
    for (size_t i = 0; i < c.passes.size(); ++i) {
      const Pass& p = c.passes[i];
      now += p.gap_us;
      pacer.Began(now);
      const int64_t wait = pacer.WaitUs(now + p.length_us, p.moved, p.left);
      EXPECT_EQ(wait, p.want) << c.name << ", pass " << i;
    }
  }
}

}  // namespace
