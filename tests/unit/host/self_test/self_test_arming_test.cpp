// The self-test is armed by its exact argument only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/self_test/self_test.h"

namespace {

TEST(Autotest, ArmedOnlyByTheExactArgument) {
  struct Case {
    std::vector<std::string> args;
    bool armed;
  };
  // The match is on the whole argument with case kept, at whatever position: the second row finds
  // it between two others, while the link row merely contains the text and stays unarmed.
  const Case cases[] = {
      {{"/opt/tobrelquin/tobrelquin", "--autotest"}, true},
      {{"--elevated-relaunch", "--autotest", "x"}, true},
      {{"larkspan://import?x=--autotest"}, false},
      {{"--AUTOTEST"}, false},
      {{"--autotest=1"}, false},
      {{" --autotest"}, false},
      {{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(AutotestRequested(c.args), c.armed) << c.args.size();
}

}  // namespace
