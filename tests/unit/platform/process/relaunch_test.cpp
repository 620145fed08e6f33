// The elevated relaunch: its arguments, the polkit action it relies on, and what it waits for.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/process/relaunch.h"

namespace {

// Covers both command forms. Through env, the session variables are NAME=value words ahead of the
// program; in the direct form they follow it as --session-env arguments, which
// ApplySessionArguments turns back into variables.
TEST(Relaunch, PassesTheSessionOnAndTheArgumentsUnchanged) {
  setenv("DISPLAY", ":7", 1);
  unsetenv("WAYLAND_DISPLAY");
  auto argv = platform::process::RelaunchArgv("/opt/t b/tobrelquin",
                                              {"--elevated-relaunch", "--connect-after-elevate"});
  // Keeps the indexes counted from the end in range: pkexec, env, the program and its two
  // arguments are the least there can be.
  ASSERT_GE(argv.size(), 5u);
  EXPECT_EQ(argv[0], "/usr/bin/pkexec");
  EXPECT_EQ(argv[1], "/usr/bin/env");
  EXPECT_NE(std::find(argv.begin(), argv.end(), "DISPLAY=:7"), argv.end());
  // An unset variable must be left out altogether, not handed on as an empty value.
  for (auto& a : argv) EXPECT_NE(a.rfind("WAYLAND_DISPLAY", 0), 0u);
  EXPECT_EQ(argv[argv.size() - 3], "/opt/t b/tobrelquin");
  EXPECT_EQ(argv[argv.size() - 2], "--elevated-relaunch");
  EXPECT_EQ(argv.back(), "--connect-after-elevate");

  // The installed copy is named to pkexec itself, so its polkit action applies; the session
  // goes as arguments and comes back as variables, the rest of the arguments unchanged.
  auto direct = platform::process::RelaunchArgv("/usr/lib/tobrelquin/tobrelquin",
                                                {"--elevated-relaunch"}, true);
  ASSERT_GE(direct.size(), 4u);
  EXPECT_EQ(direct[0], "/usr/bin/pkexec");
  EXPECT_EQ(direct[1], "/usr/lib/tobrelquin/tobrelquin");
  EXPECT_NE(std::find(direct.begin(), direct.end(), "--session-env=DISPLAY=:7"), direct.end());
  EXPECT_EQ(direct.back(), "--elevated-relaunch");
  // Cleared so that the value found at the end can come only from the argument.
  unsetenv("DISPLAY");
  std::vector<std::string> given = {"tobrelquin", "--session-env=DISPLAY=:7", "larkspan://x",
                                    "--session-env=LD_PRELOAD=/tmp/x.so", "--session-env=bad"};
  std::vector<char*> raw;
  // The pointers refer into the strings of given, which must stay unchanged while raw is in use.
  for (auto& g : given) raw.push_back(g.data());
  raw.push_back(nullptr);
  int argc = platform::process::ApplySessionArguments(static_cast<int>(given.size()), raw.data());
  // Of five entries the program name and the link remain. The three session arguments are all
  // taken out, including the LD_PRELOAD one and the malformed one, which set nothing.
  ASSERT_EQ(argc, 2);
  EXPECT_STREQ(raw[1], "larkspan://x");
  EXPECT_EQ(raw[2], nullptr);
  ASSERT_NE(getenv("DISPLAY"), nullptr);
  EXPECT_STREQ(getenv("DISPLAY"), ":7");
  EXPECT_EQ(getenv("LD_PRELOAD"), nullptr);
}

TEST(Relaunch, DirectOnlyWhenThePolkitActionNamesThisBinary) {
  char tmpl[] = "/tmp/tbq_policy_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string policy = dir + "/a.policy";
  std::ofstream(policy) << "<annotate key=\"org.freedesktop.policykit.exec.path\">"
                           "/usr/lib/tobrelquin/tobrelquin</annotate>";
  EXPECT_TRUE(platform::process::PolkitActionNames(policy, "/usr/lib/tobrelquin/tobrelquin"));
  // This path is the real one without its last letter, so a plain substring search would wrongly
  // find it. A policy file that does not exist also counts as not naming the binary.
  EXPECT_FALSE(platform::process::PolkitActionNames(policy, "/usr/lib/tobrelquin/tobrelqui"));
  EXPECT_FALSE(platform::process::PolkitActionNames(policy, "/opt/tobrelquin"));
  EXPECT_FALSE(platform::process::PolkitActionNames(dir + "/none.policy", "/opt/tobrelquin"));
  std::filesystem::remove_all(dir);
}

TEST(Relaunch, AwaitsTheLaunchersDecisionOnly) {
  using namespace std::chrono_literals;
  struct Case {
    const char* script;
    bool ok;
  };
  const Case cases[] = {
      {"sleep 0.2; exit 126", false},          // prompt dismissed
      {"exit 127", false},                     // not authorised, or no authority
      {"sleep 0.2; exec /bin/sleep 3", true},  // became the program: not waited for
      {"exit 0", true},
  };
  for (const Case& c : cases) {
    std::string err;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::process::SpawnAndAwaitExec({"/bin/sh", "-c", c.script}, 5s, &err), c.ok)
        << c.script << " " << err;
    // The limit lies below the 3 seconds that the replaced shell goes on sleeping, so waiting for
    // the started program to end would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.script;
  }
  std::string err;
  // The script outlasts the 200 ms allowed, so the wait gives up and reports that as a failure
  // with its own message.
  EXPECT_FALSE(platform::process::SpawnAndAwaitExec({"/bin/sh", "-c", "sleep 10"}, 200ms, &err));
  EXPECT_NE(err.find("no answer"), std::string::npos);
  // The same script succeeds above through /bin/sh, so it is the bare name that fails: the program
  // has to be given by its path.
  EXPECT_FALSE(platform::process::SpawnAndAwaitExec({"sh", "-c", "exit 0"}, 1s, &err));
}

}  // namespace
