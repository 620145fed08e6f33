// The small platform pieces the plugin stands on: arming, relaunch arguments, paths.
#include <gtest/gtest.h>

#include <cstdlib>

#include "host/self_test.h"
#include "platform/paths/paths.h"
#include "platform/process/relaunch.h"

namespace {

// A whole argument has to match, at whatever position and with the same case. The text inside an
// import link does not arm it, nor does a leading space or an added "=1".
TEST(Autotest, ArmedOnlyByTheExactArgument) {
  struct Case {
    std::vector<std::string> args;
    bool armed;
  };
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

TEST(Relaunch, PassesTheSessionOnAndTheArgumentsUnchanged) {
  // pkexec starts the program with a reduced environment, so the display has to travel as an
  // argument to env.
  setenv("DISPLAY", ":7", 1);
  unsetenv("WAYLAND_DISPLAY");
  auto argv = platform::process::RelaunchArgv("/opt/t b/tobrelquin",
                                              {"--elevated-relaunch", "--connect-after-elevate"});
  // pkexec, env, the program and its two arguments make 5. The assert also keeps the indexes
  // counted from the end within range.
  ASSERT_GE(argv.size(), 5u);
  EXPECT_EQ(argv[0], "/usr/bin/pkexec");
  EXPECT_EQ(argv[1], "/usr/bin/env");
  EXPECT_NE(std::find(argv.begin(), argv.end(), "DISPLAY=:7"), argv.end());
  // rfind with position 0 tests for a prefix. A variable that is not set must be left out, not
  // passed on with an empty value.
  for (auto& a : argv) EXPECT_NE(a.rfind("WAYLAND_DISPLAY", 0), 0u);
  // The path with a space stays one argument; no quotes are added, as no shell reads it.
  EXPECT_EQ(argv[argv.size() - 3], "/opt/t b/tobrelquin");
  EXPECT_EQ(argv[argv.size() - 2], "--elevated-relaunch");
  EXPECT_EQ(argv.back(), "--connect-after-elevate");
}

TEST(Paths, XdgFoldersAndTheirFallbacks) {
  setenv("HOME", "/home/u", 1);
  setenv("XDG_DATA_HOME", "/data", 1);
  unsetenv("XDG_CONFIG_HOME");
  setenv("TMPDIR", "/scratch", 1);
  EXPECT_EQ(platform::paths::DataHome(), "/data");
  // With XDG_CONFIG_HOME unset the folder is derived from HOME: /home/u gives /home/u/.config.
  EXPECT_EQ(platform::paths::ConfigHome(), "/home/u/.config");
  EXPECT_EQ(platform::paths::TempDir(), "/scratch");
  setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored
  unsetenv("TMPDIR");
  EXPECT_EQ(platform::paths::DataHome(), "/home/u/.local/share");
  EXPECT_EQ(platform::paths::TempDir(), "/tmp");
  EXPECT_EQ(platform::paths::ExecutableDir().front(), '/');
}

}  // namespace

namespace {

// /bin/sh plays the launcher. Starting it is not yet the answer: that comes when it exits, or when
// it replaces itself with the program.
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
    // The third script runs on for 3 s as sleep, so staying below 2 s proves that the call
    // returned at the exec and did not wait for the program to end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.script;
  }
  std::string err;
  // A launcher that has not decided within the limit, here 200 ms, counts as a failure, with a
  // text of its own in err.
  EXPECT_FALSE(platform::process::SpawnAndAwaitExec({"/bin/sh", "-c", "sleep 10"}, 200ms, &err));
  EXPECT_NE(err.find("no answer"), std::string::npos);
  // The script would exit with 0; the call is expected to fail because the program is a bare name
  // and not a path.
  EXPECT_FALSE(platform::process::SpawnAndAwaitExec({"sh", "-c", "exit 0"}, 1s, &err));
}

}  // namespace
