// The session values an elevated copy keeps from the user it was started for, and the variables
// it never takes from that user.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/process/session_env.h"

namespace {

namespace fs = std::filesystem;
using platform::process::SessionValueProblem;

constexpr uid_t kUser = 65534;

class SessionEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    char tmpl[] = "/tmp/tbq_session_XXXXXX";
    root_ = mkdtemp(tmpl);
    runtime_ = root_ + "/" + std::to_string(kUser);
    fs::create_directories(runtime_);
    ASSERT_EQ(chown(runtime_.c_str(), kUser, kUser), 0);
    Socket(runtime_ + "/bus", kUser);
    std::ofstream(root_ + "/xauth-user") << "cookie";
    ASSERT_EQ(chown((root_ + "/xauth-user").c_str(), kUser, kUser), 0);
    std::ofstream(root_ + "/xauth-root") << "cookie";
    fs::create_symlink(root_ + "/xauth-user", root_ + "/xauth-link");
    ASSERT_EQ(lchown((root_ + "/xauth-link").c_str(), kUser, kUser), 0);
    fs::create_directories(root_ + "/0");
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
    for (const char* name : {"PKEXEC_UID", "SUDO_UID", "QT_PLUGIN_PATH",
                             "QTWEBENGINE_CHROMIUM_FLAGS", "QT_QPA_PLATFORM", "DISPLAY",
                             "XAUTHORITY"}) {
      unsetenv(name);
    }
  }
  static void Socket(const std::string& path, uid_t owner) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    close(fd);
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
  }

  std::string root_, runtime_;
};

TEST_F(SessionEnvTest, OnlyTheInvokingUsersOwnSessionPasses) {
  const std::string bus = "unix:path=" + runtime_ + "/bus";
  struct Case {
    const char* name;
    std::string value;
    bool kept;
  } cases[] = {
      {"QT_QPA_PLATFORM", "xcb", true},
      {"QT_QPA_PLATFORM", "wayland", true},
      {"QT_QPA_PLATFORM", "wayland;xcb", true},
      {"QT_QPA_PLATFORM", "vnc", false},
      {"QT_QPA_PLATFORM", "xcb:foo=bar", false},
      {"QT_QPA_PLATFORM", "offscreen", false},
      {"XDG_RUNTIME_DIR", runtime_, true},
      {"XDG_RUNTIME_DIR", runtime_ + "/", false},
      {"XDG_RUNTIME_DIR", root_ + "/0", false},  // another user's folder
      {"XDG_RUNTIME_DIR", "/tmp", false},
      {"DBUS_SESSION_BUS_ADDRESS", bus, true},
      {"DBUS_SESSION_BUS_ADDRESS", bus + ",guid=0123456789abcdef0123456789abcdef", true},
      {"DBUS_SESSION_BUS_ADDRESS", bus + ",guid=x", false},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/bus", false},
      {"DBUS_SESSION_BUS_ADDRESS", "tcp:host=203.0.113.9,port=1", false},
      {"DBUS_SESSION_BUS_ADDRESS", "disabled:", false},
      {"DISPLAY", ":0", true},
      {"DISPLAY", ":1.0", true},
      {"DISPLAY", "localhost:10.0", true},
      {"DISPLAY", ":0;touch /tmp/x", false},
      {"DISPLAY", "", false},
      {"XAUTHORITY", root_ + "/xauth-user", true},
      {"XAUTHORITY", root_ + "/xauth-root", false},
      {"XAUTHORITY", root_ + "/xauth-link", false},
      {"XAUTHORITY", root_ + "/../" + root_ + "/xauth-user", false},
      {"XAUTHORITY", "xauth-user", false},
      {"XAUTHORITY", runtime_, false},  // a folder
      {"WAYLAND_DISPLAY", "wayland-0", true},
      {"WAYLAND_DISPLAY", "../../tmp/sock", false},
      {"WAYLAND_DISPLAY", "/tmp/sock", false},
      {"XDG_SESSION_TYPE", "x11", true},
      {"XDG_SESSION_TYPE", "x11 -x", false},
      {"LD_PRELOAD", "/tmp/x.so", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SessionValueProblem(c.name, c.value, kUser, root_).empty(), c.kept)
        << c.name << "=" << c.value << ": " << SessionValueProblem(c.name, c.value, kUser, root_);
  }
  // The bus must be the user's socket, not only its name.
  fs::remove(runtime_ + "/bus");
  Socket(runtime_ + "/bus", 0);
  EXPECT_FALSE(SessionValueProblem("DBUS_SESSION_BUS_ADDRESS", bus, kUser, root_).empty());
}

TEST_F(SessionEnvTest, AStartForAUserDropsLoadVariablesAndForeignSessionValues) {
  const auto set = [&] {
    setenv("QT_PLUGIN_PATH", root_.c_str(), 1);
    setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--remote-debugging-port=9222", 1);
    setenv("QT_QPA_PLATFORM", "vnc", 1);
    setenv("DISPLAY", ":3", 1);
    setenv("XAUTHORITY", (root_ + "/xauth-root").c_str(), 1);
  };
  std::vector<std::string> lines;
  const auto log = [&](const std::string& line) { lines.push_back(line); };

  // Root's own start: its environment is its own.
  set();
  platform::process::ScrubInvokedEnvironment(log, root_);
  EXPECT_TRUE(lines.empty());
  EXPECT_NE(getenv("QT_PLUGIN_PATH"), nullptr);

  for (const char* who : {"PKEXEC_UID", "SUDO_UID"}) {
    SCOPED_TRACE(who);
    lines.clear();
    set();
    setenv(who, std::to_string(kUser).c_str(), 1);
    platform::process::ScrubInvokedEnvironment(log, root_);
    unsetenv(who);
    for (const char* gone : {"QT_PLUGIN_PATH", "QTWEBENGINE_CHROMIUM_FLAGS", "QT_QPA_PLATFORM",
                             "XAUTHORITY"}) {
      EXPECT_EQ(getenv(gone), nullptr) << gone;
    }
    ASSERT_NE(getenv("DISPLAY"), nullptr);
    EXPECT_STREQ(getenv("DISPLAY"), ":3");
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "ignoring QT_PLUGIN_PATH of the invoking user",
                         "ignoring QTWEBENGINE_CHROMIUM_FLAGS of the invoking user",
                         "dropping XAUTHORITY from the session: not a file of uid 65534",
                         "dropping QT_QPA_PLATFORM from the session: not xcb, wayland or "
                         "\"wayland;xcb\""}));
  }

  // A uid that is no number leaves nothing of the session to check against.
  set();
  setenv("PKEXEC_UID", "65534x", 1);
  platform::process::ScrubInvokedEnvironment(log, root_);
  EXPECT_EQ(getenv("DISPLAY"), nullptr);
  EXPECT_EQ(getenv("QT_PLUGIN_PATH"), nullptr);
}

}  // namespace
