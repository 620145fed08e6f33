// The refused-activation line: a flood gives one line a second, with how many were refused and
// by whom, and nothing counted is lost, neither at a period's end nor at the host's.
#include "host/refused_activations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/fake_clock.h"

namespace {

class RefusedActivationsTest : public ::testing::Test {
 protected:
  platform::testing::FakeMonotonic clock_;
  std::vector<std::string> lines_;
  RefusedActivations::Write write_ = [this](const std::string& line) { lines_.push_back(line); };
};

TEST_F(RefusedActivationsTest, AFloodGivesOneLineASecondWithItsCount) {
  RefusedActivations refused(write_, clock_);
  EXPECT_EQ(refused.Refused(1001), 1000);
  for (int i = 0; i < 999; ++i) EXPECT_EQ(refused.Refused(1001), std::nullopt);
  clock_.Advance(400);
  EXPECT_EQ(refused.Refused(1001), std::nullopt);
  EXPECT_EQ(refused.Due(), 600);  // a timer that fires early writes nothing
  EXPECT_TRUE(lines_.empty());
  clock_.Advance(600);
  EXPECT_EQ(refused.Due(), std::nullopt);
  EXPECT_EQ(lines_,
            std::vector<std::string>{
                "Host: activation refused for uid 1001 (1001 refused since the last line)"});
  EXPECT_EQ(refused.Due(), std::nullopt);
  EXPECT_EQ(lines_.size(), 1u);

  // Quiet, then one more: a period of its own, and a line a second after it.
  clock_.Advance(60'000);
  EXPECT_EQ(refused.Refused(1001), 1000);
  clock_.Advance(1000);
  refused.Due();
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[1], "Host: activation refused for uid 1001 (1 refused since the last line)");
}

TEST_F(RefusedActivationsTest, TheLineNamesAFewPeersAndTheHostsEndWritesWhatIsLeft) {
  {
    RefusedActivations refused(write_, clock_);
    for (const std::optional<uid_t> uid : {std::optional<uid_t>(1), std::optional<uid_t>(1000),
                                           std::optional<uid_t>(), std::optional<uid_t>(1)}) {
      refused.Refused(uid);
    }
    clock_.Advance(1000);
    refused.Due();
    for (uid_t uid : {5u, 6u, 7u, 8u, 9u, 5u}) refused.Refused(uid);
    clock_.Advance(10);
  }
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "Host: activation refused for uid 1, uid 1000, a peer of unknown uid "
                        "(4 refused since the last line)",
                        "Host: activation refused for uid 5, uid 6, uid 7, uid 8 and others "
                        "(6 refused since the last line)"}));
  lines_.clear();
  { RefusedActivations quiet(write_, clock_); }
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
