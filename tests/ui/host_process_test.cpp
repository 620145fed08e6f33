// Real host processes (the host with test seams, tobrelquin_test_host), started side by side.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "host_process.h"
#include "ui_test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The line that a host which finds another one running leaves in the message file. Tests compare
// the whole file with it, so a second message fails them as much as a missing one.
constexpr char kMessage[] = "Tobrelquin is already running.|Tobrelquin";

// The hosts of a test share one lock folder and one message file, which is what makes them
// compete, while each has a record of its own under the name it was started with. A test steers
// the app through environment variables and follows it by waiting for lines in that record.
class HostProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeScratchFolder();
    ASSERT_FALSE(dir_.empty());
    messages_ = dir_ + "/messages";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Record(const std::string& name) const { return dir_ + "/" + name + ".record"; }

  // Only launches: the host may not have its window or even its lock when this returns, so a test
  // that needs a certain state waits for its line in the record first. A failed launch is a
  // non-fatal failure here, and the caller still gets the object.
  std::unique_ptr<HostProcess> Start(const std::string& name, std::vector<std::string> args = {},
                                     std::vector<std::pair<std::string, std::string>> env = {},
                                     const std::string& exe = TBQ_TEST_HOST) {
    env.emplace_back("TBQ_TEST_LOCK_DIR", dir_ + "/lock");
    env.emplace_back("TBQ_TEST_MESSAGE_FILE", messages_);
    env.emplace_back("TBQ_TEST_RECORD", Record(name));
    // The host's seams and the test app get the same file, so that the lines of both stand in one
    // order and can be compared.
    env.emplace_back("TBQ_TESTAPP_RECORD", Record(name));
    env.emplace_back("QT_QPA_PLATFORM", "offscreen");
    auto host = std::make_unique<HostProcess>(exe, args, env);
    EXPECT_TRUE(host->started());
    return host;
  }

  // The plug-in's tunnels go down before the app's view.
  void ExpectTornDownInOrder(const std::string& name) {
    // Call this after Wait: a running host may not have written its last lines yet.
    const auto lines = ReadLines(Record(name));
    const int view = IndexOf(lines, "view destroyed");
    ASSERT_GE(view, 0) << name;
    for (const char* step : {"ssl disconnect", "wg disconnect"}) {
      const int at = IndexOf(lines, step);
      // A missing line has a negative index, which would pass the comparison with the view, so its
      // presence is checked on its own.
      EXPECT_GE(at, 0) << name << " " << step;
      EXPECT_LT(at, view) << name << " " << step;
    }
  }

  std::string dir_;
  std::string messages_;
};

TEST_F(HostProcessTest, ASecondHostRaisesTheFirstAndLeavesWithZero) {
  auto first = Start("first", {}, {{"TBQ_TESTAPP_MINIMIZE", "1"}});
  // The first window must be minimized before the second host starts, or "restored" would not
  // prove that the second one's request raised it.
  ASSERT_TRUE(WaitForLine(Record("first"), "minimized"));

  auto second = Start("second");
  EXPECT_EQ(second->Wait(15s), 0);
  EXPECT_EQ(ReadLines(messages_), std::vector<std::string>{kMessage});
  EXPECT_TRUE(WaitForLine(Record("first"), "restored", 5s));
  EXPECT_TRUE(first->Running());
  // The second host never got as far as the app.
  EXPECT_FALSE(fs::exists(Record("second")));
}

TEST_F(HostProcessTest, ARelaunchedHostWaitsSixtyAttemptsThenLeavesWithOne) {
  auto first = Start("first");
  ASSERT_TRUE(WaitForLine(Record("first"), "shown 1280x720 Tobrelquin"));

  QElapsedTimer timer;
  timer.start();
  // The relaunch flag stands second and in mixed case here, and must still count.
  auto second = Start("second", {"--connect-after-elevate", "--Elevated-RELAUNCH"},
                      {{"TBQ_TEST_RETRY_MS", "20"}});
  EXPECT_EQ(second->Wait(30s), 1);
  // Sixty attempts have 59 pauses between them, 59 * 20 = 1180 ms at the least. The timer starts
  // before the launch, so the process's own start only adds to the figure.
  EXPECT_GE(timer.elapsed(), 59 * 20);
  EXPECT_EQ(ReadLines(messages_), std::vector<std::string>{kMessage});
  EXPECT_TRUE(first->Running());
}

TEST_F(HostProcessTest, ARelaunchedHostStartsOnceTheFirstHasGone) {
  // The first host closes itself after 800 ms while the second tries every 100 ms. Sixty such
  // attempts last about 5.9 s, so the lock comes free long before the second would give up.
  auto first = Start("first", {}, {{"TBQ_TESTAPP_CLOSE_MS", "800"}});
  ASSERT_TRUE(WaitForLine(Record("first"), "shown 1280x720 Tobrelquin"));
  auto second = Start("second", {"--elevated-relaunch"},
                      {{"TBQ_TEST_RETRY_MS", "100"}, {"TBQ_TESTAPP_CLOSE_MS", "300"}});
  EXPECT_EQ(first->Wait(15s), 0);
  EXPECT_EQ(second->Wait(15s), 0);
  EXPECT_TRUE(Contains(ReadLines(Record("second")), "shown 1280x720 Tobrelquin"));
  // A host that gets the lock while it still retries has nothing to tell the user, so the message
  // file is not even created.
  EXPECT_FALSE(fs::exists(messages_));
  ExpectTornDownInOrder("first");
  ExpectTornDownInOrder("second");
}

// Closing the window while a connect runs: the plug-in cancels it, waits for its worker and
// disconnects both tunnels before the app's view goes, and the host still exits with 0.
TEST_F(HostProcessTest, ClosingDuringAConnectCancelsItBeforeTheViewGoes) {
  auto host =
      Start("host", {}, {{"TBQ_TESTAPP_INVOKE", "connect"}, {"TBQ_TESTAPP_CLOSE_MS", "300"}});
  EXPECT_EQ(host->Wait(15s), 0);
  const auto lines = ReadLines(Record("host"));
  const int begun = IndexOf(lines, "ssl connect begin");
  const int cancelled = IndexOf(lines, "ssl connect cancelled");
  const int closing = IndexOf(lines, "closing");
  ASSERT_GE(begun, 0);
  ASSERT_GE(cancelled, 0);
  // The chain begun, closing, cancelled, view destroyed shows that the cancel came with the close.
  // A missing "closing" or "view destroyed" has a negative index and fails the comparison in which
  // it should be the larger side.
  EXPECT_LT(begun, closing);
  EXPECT_LT(closing, cancelled);
  EXPECT_LT(cancelled, IndexOf(lines, "view destroyed"));
  ExpectTornDownInOrder("host");
}

// A termination signal ends the host like a closed window: tunnels down before the view, exit 0.
TEST_F(HostProcessTest, TerminationSignalsEndTheHostThroughItsTeardown) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // The signal's number in the name gives each pass its own record, such as host15 for SIGTERM,
    // so a pass cannot be satisfied by the lines of the one before.
    const std::string name = "host" + std::to_string(sig);
    auto host = Start(name);
    ASSERT_TRUE(WaitForLine(Record(name), "shown 1280x720 Tobrelquin")) << sig;
    host->Signal(sig);
    EXPECT_EQ(host->Wait(15s), 0) << sig;
    ExpectTornDownInOrder(name);
  }
}

// A second signal while the teardown runs does not cut it short.
TEST_F(HostProcessTest, ASecondSignalDuringTheTeardownChangesNothing) {
  // Makes the wg disconnect last 1.5 s, which leaves time for further signals to arrive while it
  // runs.
  auto host = Start("host", {}, {{"TBQ_TEST_WG_DISCONNECT_MS", "1500"}});
  ASSERT_TRUE(WaitForLine(Record("host"), "shown 1280x720 Tobrelquin"));
  host->Signal(SIGTERM);
  // Waiting for the begin line puts the next two signals inside the teardown; sent earlier, they
  // could arrive before it had begun.
  ASSERT_TRUE(WaitForLine(Record("host"), "wg disconnect begin"));
  host->Signal(SIGTERM);
  host->Signal(SIGINT);
  EXPECT_EQ(host->Wait(15s), 0);
  ExpectTornDownInOrder("host");
}

TEST_F(HostProcessTest, TheAppGetsTheArgumentsAfterTheProgramPath) {
  // The third argument is not valid UTF-8. It reaches the app as an empty string but keeps its
  // place, so the argument after it does not move up.
  auto host = Start("host", {"one", "two words", "\xff\xfe", "--auto-connect"},
                    {{"TBQ_TESTAPP_CLOSE_MS", "100"}});
  EXPECT_EQ(host->Wait(15s), 0);
  const auto lines = ReadLines(Record("host"));
  // The app counts 4 arguments, without the program path. Their lines follow directly, so the
  // range from entry + 1 up to but not including entry + 5 holds them all.
  const int entry = IndexOf(lines, "entry 4");
  ASSERT_GE(entry, 0);
  const std::vector<std::string> args(lines.begin() + entry + 1, lines.begin() + entry + 5);
  EXPECT_EQ(args, (std::vector<std::string>{"arg 0 one", "arg 1 two words", "arg 2 ",
                                            "arg 3 --auto-connect"}));
  const std::string hostDir = fs::path(TBQ_TEST_HOST).parent_path();
  EXPECT_TRUE(Contains(lines, "assets " + hostDir + "/data/assets"));
  const int painted = IndexOf(lines, "painted 1280x720");
  ASSERT_GE(painted, 0);
  EXPECT_LT(painted, IndexOf(lines, "shown 1280x720 Tobrelquin"));
  EXPECT_TRUE(Contains(lines, "status disconnected"));
  ExpectTornDownInOrder("host");
}

// Every user can read a process's command line; a link's password must not be there, while
// the app still gets the whole link.
TEST_F(HostProcessTest, ALinksValuesAreNotLeftInTheCommandLine) {
  const std::string link = "larkspan://import?zu_url=https%3A%2F%2Fsvc.example&username=u1"
                           "&password=Pw-in-argv-7";
  auto host = Start("host", {link, "--auto-connect"});
  ASSERT_TRUE(WaitForLine(Record("host"), "shown 1280x720 Tobrelquin"));
  // The kernel gives the arguments with a NUL after each, and only while the process lives, so
  // this is read before the signal is sent.
  std::ifstream in("/proc/" + std::to_string(host->pid()) + "/cmdline", std::ios::binary);
  std::stringstream cmdline;
  cmdline << in.rdbuf();
  const std::string text = cmdline.str();
  EXPECT_EQ(text.find("Pw-in-argv-7"), std::string::npos);
  EXPECT_EQ(text.find("u1"), std::string::npos);
  // The explicit lengths keep the NULs in the searched text: the 9 characters of "larkspan:" and
  // one NUL make 10. Finding it shows that the argument ends right after the scheme, and the next
  // search that the argument behind it is still whole.
  EXPECT_NE(text.find(std::string("larkspan:\0", 10)), std::string::npos);
  EXPECT_NE(text.find(std::string("\0--auto-connect\0", 16)), std::string::npos);
  EXPECT_TRUE(Contains(ReadLines(Record("host")), "arg 0 " + link));
  host->Signal(SIGTERM);
  EXPECT_EQ(host->Wait(15s), 0);
}

TEST_F(HostProcessTest, AMissingOrBrokenAppEndsTheHostWithOne) {
  struct Case {
    const char* name;
    const char* appContent;  // nullptr: no app.so; "": the test app
    const char* mode;
  };
  const Case cases[] = {
      {"missing", nullptr, ""},
      {"garbage", "not a library", ""},
      {"failing", "", "fail"},
  };
  for (const Case& c : cases) {
    // Each case gets a program folder of its own, as the host takes data/app.so from beside its
    // executable. Only that library differs between the folders.
    const fs::path bin = fs::path(dir_) / c.name;
    fs::create_directories(bin / "data");
    const fs::path exe = bin / "tobrelquin_test_host";
    fs::copy_file(TBQ_TEST_HOST, exe);
    fs::permissions(exe, fs::perms::owner_all);
    fs::copy_file(TBQ_WEB_LAUNCHER, bin / "tobrelquin-webproc");
    // Null leaves the library out, an empty text copies the real test app, and other text becomes
    // the content of the file.
    if (c.appContent && !*c.appContent) {
      fs::copy_file(TBQ_TEST_APP, bin / "data/app.so");
    } else if (c.appContent) {
      // The unnamed stream closes at the end of the statement, so the content is written before
      // the host starts.
      std::ofstream(bin / "data/app.so") << c.appContent;
    }
    auto host = Start(c.name, {}, {{"TBQ_TESTAPP_MODE", c.mode}}, exe.string());
    EXPECT_EQ(host->Wait(15s), 1) << c.name;
    EXPECT_FALSE(Contains(ReadLines(Record(c.name)), "shown 1280x720 Tobrelquin")) << c.name;
  }
}

TEST_F(HostProcessTest, VersionPrintsTheVersion) {
  const std::string out = dir_ + "/version";
  // The product host runs here, without test seams or additions to its environment, and what it
  // prints is collected in a file.
  HostProcess host(TBQ_PRODUCT_HOST, {"--version"}, {}, out);
  EXPECT_EQ(host.Wait(10s), 0);
  // The literal has to change with the product's version. Comparing the whole file also rules out
  // further lines in it.
  EXPECT_EQ(ReadLines(out), std::vector<std::string>{"Tobrelquin 1.1.35+80"});
}

}  // namespace

int main(int argc, char** argv) {
  // The windows live in the host processes, so the test itself needs no GUI application.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
