// The session values an elevated copy keeps from the user it was started for (or from root's own
// session), the variables it never takes from that user, and what is left of the rest.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <pwd.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/session_env.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using platform::process::SessionValueProblem;

constexpr uid_t kUser = 65534;

// The whole environment, put back as it was: a start for a user clears the process's.
class SavedEnvironment {
 public:
  SavedEnvironment() {
    for (char** e = environ; e && *e; ++e) saved_.emplace_back(*e);
  }
  ~SavedEnvironment() {
    clearenv();
    for (const std::string& entry : saved_) {
      const size_t eq = entry.find('=');
      setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
    }
  }

 private:
  std::vector<std::string> saved_;
};

class SessionEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    clearenv();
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
    Socket(runtime_ + "/wayland-0", kUser);
    Socket(runtime_ + "/wayland-root", 0);
    fs::create_symlink(runtime_ + "/wayland-0", runtime_ + "/wayland-link");
    ASSERT_EQ(lchown((runtime_ + "/wayland-link").c_str(), kUser, kUser), 0);
    ASSERT_EQ(mkfifo((root_ + "/xauth-fifo").c_str(), 0600), 0);
    ASSERT_EQ(chown((root_ + "/xauth-fifo").c_str(), kUser, kUser), 0);
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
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

  platform::process::ScrubOptions Options() const {
    platform::process::ScrubOptions options;
    options.runUserRoot = root_;
    options.cookieFolder = root_ + "/0";
    return options;
  }

  SavedEnvironment saved_;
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
      {"QT_QPA_PLATFORM", "offscreen", true},
      {"XDG_RUNTIME_DIR", runtime_, true},
      {"XDG_RUNTIME_DIR", runtime_ + "/", false},
      {"XDG_RUNTIME_DIR", root_ + "/0", false},  // another user's folder
      {"XDG_RUNTIME_DIR", "/tmp", false},
      {"DBUS_SESSION_BUS_ADDRESS", bus, true},
      {"DBUS_SESSION_BUS_ADDRESS", bus + ",guid=0123456789abcdef0123456789abcdef", true},
      {"DBUS_SESSION_BUS_ADDRESS", bus + ",guid=x", false},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/bus", false},
      {"DBUS_SESSION_BUS_ADDRESS", "tcp:host=203.0.113.9,port=1", false},
      {"DBUS_SESSION_BUS_ADDRESS", "disabled:", true},
      {"DBUS_SESSION_BUS_ADDRESS", "disabled:x", false},
      {"DISPLAY", ":0", true},
      {"DISPLAY", ":1.0", true},
      {"DISPLAY", "localhost:10.0", false},  // a host part: X over TCP
      {"DISPLAY", "otherhost:0", false},
      {"DISPLAY", "203.0.113.9:0", false},
      {"DISPLAY", "unix:0", false},
      {"DISPLAY", ":0.", false},
      {"DISPLAY", ":0;touch /tmp/x", false},
      {"DISPLAY", "", false},
      {"XAUTHORITY", root_ + "/xauth-user", true},
      {"XAUTHORITY", root_ + "/xauth-root", false},
      {"XAUTHORITY", root_ + "/xauth-link", false},
      {"XAUTHORITY", root_ + "/../" + root_ + "/xauth-user", false},
      {"XAUTHORITY", "xauth-user", false},
      {"XAUTHORITY", runtime_, false},  // a folder
      {"XAUTHORITY", root_ + "/xauth-fifo", false},
      {"WAYLAND_DISPLAY", "wayland-0", true},
      {"WAYLAND_DISPLAY", "wayland-1", false},     // no socket there
      {"WAYLAND_DISPLAY", "wayland-root", false},  // another account's socket
      {"WAYLAND_DISPLAY", "wayland-link", false},  // a link to the user's own
      {"WAYLAND_DISPLAY", "bus", true},
      {"WAYLAND_DISPLAY", "../../tmp/sock", false},
      {"WAYLAND_DISPLAY", "/tmp/sock", false},
      {"LANG", "de_DE.UTF-8", true},
      {"LANG", "sr_RS.UTF-8@latin", true},
      {"LANG", "C", true},
      {"LANG", "", true},
      {"LANG", "/home/u/locale", false},  // a folder of locale files glibc would parse
      {"LANG", "../../home/u/locale", false},
      {"LANG", "de:en", false},
      {"LC_ALL", "/tmp/x", false},
      {"LC_MESSAGES", "en_GB.UTF-8", true},
      {"LC_TIME", "de_DE.UTF-8 x", false},
      {"LANGUAGE", "de:en_GB:en", true},
      {"LANGUAGE", "de:/home/u/po", false},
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
  // A link in place of the cookie's folder still leads to a file that must be the user's own.
  fs::create_symlink(root_, root_ + "/folder-link");
  EXPECT_TRUE(SessionValueProblem("XAUTHORITY", root_ + "/folder-link/xauth-user", kUser, root_)
                  .empty());
  EXPECT_FALSE(SessionValueProblem("XAUTHORITY", root_ + "/folder-link/xauth-root", kUser, root_)
                   .empty());
}

// Whatever the session brings, libdbus has an address and never asks dbus-launch (which takes
// one from any program on the display), and the accessibility bridge has "disabled:", so it takes
// none from the session bus or the display's root window.
TEST_F(SessionEnvTest, NoBusIsEverFoundAnotherWay) {
  const std::string bus = "unix:path=" + runtime_ + "/bus";
  const struct {
    const char* who;  // marker; empty for root's own start
    std::optional<std::string> given;
    std::string kept;
    bool logged;
  } cases[] = {
      {"PKEXEC_UID", std::nullopt, "disabled:", false},
      {"PKEXEC_UID", "unix:abstract=/tmp/dbus-x", "disabled:", true},
      {"PKEXEC_UID", "autolaunch:", "disabled:", true},
      {"PKEXEC_UID", bus, bus, false},
      {"PKEXEC_UID", "disabled:", "disabled:", false},
      {"", std::nullopt, "disabled:", false},
      {"", bus, "disabled:", true},  // the user's bus, in root's own start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.who) + " " + c.given.value_or("(none)"));
    clearenv();
    if (*c.who) setenv(c.who, std::to_string(kUser).c_str(), 1);
    if (c.given) setenv("DBUS_SESSION_BUS_ADDRESS", c.given->c_str(), 1);
    setenv("AT_SPI_BUS_ADDRESS", "unixexec:path=/tmp/x", 1);
    std::vector<std::string> lines;
    const auto copy = platform::process::ScrubInvokedEnvironment(
        [&](const std::string& line) { lines.push_back(line); }, Options());
    ASSERT_NE(getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
    EXPECT_EQ(getenv("DBUS_SESSION_BUS_ADDRESS"), c.kept);
    ASSERT_NE(getenv("AT_SPI_BUS_ADDRESS"), nullptr);
    EXPECT_STREQ(getenv("AT_SPI_BUS_ADDRESS"), "disabled:");
    std::vector<std::string> expected;
    if (c.logged) {
      expected.push_back("dropping DBUS_SESSION_BUS_ADDRESS from the session: not unix:path=" +
                         (*c.who ? runtime_ : root_ + "/0") + "/bus");
    }
    expected.push_back("ignoring AT_SPI_BUS_ADDRESS: root connects to no accessibility bus");
    EXPECT_EQ(lines, expected);
    // The user's own programs find their bus themselves.
    const auto forUser = platform::process::SessionForTheUser();
    EXPECT_EQ(std::count(forUser.begin(), forUser.end(), "DBUS_SESSION_BUS_ADDRESS=" + c.kept),
              c.given == c.kept ? 1 : 0);
  }
}

// The cookie is read once, as it was checked: root's copy (0600, root's) is what XAUTHORITY
// names, a later change at the user's name reaches no file root opens, and the copy goes with
// the object. The user's own programs get the user's path.
TEST_F(SessionEnvTest, TheCookieIsReadOnceIntoRootsOwnCopy) {
  const std::string users = root_ + "/xauth-user";
  setenv("PKEXEC_UID", std::to_string(kUser).c_str(), 1);
  setenv("XAUTHORITY", users.c_str(), 1);
  std::vector<std::string> lines;
  std::string copyPath;
  {
    const auto copy = platform::process::ScrubInvokedEnvironment(
        [&](const std::string& line) { lines.push_back(line); }, Options());
    EXPECT_TRUE(lines.empty()) << lines.front();
    ASSERT_NE(getenv("XAUTHORITY"), nullptr);
    copyPath = getenv("XAUTHORITY");
    EXPECT_EQ(copy.path(), copyPath);
    EXPECT_EQ(fs::path(copyPath).parent_path(), fs::path(root_ + "/0"));
    struct stat st {};
    ASSERT_EQ(lstat(copyPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The user points the name at root's file: the copy still holds what was checked.
    fs::remove(users);
    fs::create_symlink(root_ + "/xauth-root", users);
    std::ofstream(root_ + "/xauth-root") << "root's secret";
    std::ifstream in(copyPath);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, "cookie");
    const auto forUser = platform::process::SessionForTheUser();
    EXPECT_EQ(std::count(forUser.begin(), forUser.end(), "XAUTHORITY=" + users), 1);
  }
  EXPECT_FALSE(fs::exists(copyPath));

  // One that does not pass leaves no copy and no XAUTHORITY.
  for (const std::string& refused : {root_ + "/xauth-link", root_ + "/xauth-root", runtime_,
                                     root_ + "/xauth-fifo"}) {
    SCOPED_TRACE(refused);
    lines.clear();
    setenv("XAUTHORITY", refused.c_str(), 1);
    const auto copy = platform::process::ScrubInvokedEnvironment(
        [&](const std::string& line) { lines.push_back(line); }, Options());
    EXPECT_EQ(getenv("XAUTHORITY"), nullptr);
    EXPECT_TRUE(copy.path().empty());
    EXPECT_EQ(lines.size(), 1u);
  }
  EXPECT_TRUE(fs::is_empty(root_ + "/0"));
}

// A locale value that is no locale name is dropped with its line, in a start for a user and in
// root's own; the others stay.
TEST_F(SessionEnvTest, LocaleValuesThatArePathsAreDropped) {
  for (const char* who : {"PKEXEC_UID", ""}) {
    SCOPED_TRACE(who);
    clearenv();
    if (*who) setenv(who, std::to_string(kUser).c_str(), 1);
    setenv("LANG", "de_DE.UTF-8", 1);
    setenv("LC_CTYPE", (root_ + "/locale").c_str(), 1);
    setenv("LANGUAGE", "de:../../tmp/po", 1);
    std::vector<std::string> lines;
    const auto copy = platform::process::ScrubInvokedEnvironment(
        [&](const std::string& line) { lines.push_back(line); }, Options());
    EXPECT_STREQ(getenv("LANG"), "de_DE.UTF-8");
    EXPECT_EQ(getenv("LC_CTYPE"), nullptr);
    EXPECT_EQ(getenv("LANGUAGE"), nullptr);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "dropping LANGUAGE from the session: not a locale name",
                         "dropping LC_CTYPE from the session: not a locale name"}));
  }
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

  // Root's own start: its environment is its own, but its session values are checked against
  // root's session (root's own X cookie passes, no VNC).
  set();
  platform::process::ScrubInvokedEnvironment(log, Options());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "dropping QT_QPA_PLATFORM from the session: not xcb, wayland, "
                       "\"wayland;xcb\" or offscreen"}));
  EXPECT_NE(getenv("QT_PLUGIN_PATH"), nullptr);
  EXPECT_NE(getenv("XAUTHORITY"), nullptr);

  for (const char* who : {"PKEXEC_UID", "SUDO_UID"}) {
    SCOPED_TRACE(who);
    lines.clear();
    set();
    setenv(who, std::to_string(kUser).c_str(), 1);
    platform::process::ScrubInvokedEnvironment(log, Options());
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
                         "dropping QT_QPA_PLATFORM from the session: not xcb, wayland, "
                         "\"wayland;xcb\" or offscreen"}));
  }

  // A uid that is no number leaves nothing of the session to check against.
  set();
  setenv("PKEXEC_UID", "65534x", 1);
  platform::process::ScrubInvokedEnvironment(log, Options());
  EXPECT_EQ(getenv("DISPLAY"), nullptr);
  EXPECT_EQ(getenv("QT_PLUGIN_PATH"), nullptr);
}

// Whom the markers name: PKEXEC_UID and SUDO_UID as numbers, DOAS_USER by name; markers that
// name different users, or one that names nobody, give none, and so does no marker at all
// (whose session values are then checked as root's).
TEST_F(SessionEnvTest, TheMarkersNameOneUserOrNone) {
  using Markers = std::vector<std::pair<const char*, const char*>>;
  const struct {
    Markers markers;
    std::optional<uid_t> uid;
    bool userCookieKept;  // XAUTHORITY of kUser survives the scrub
  } cases[] = {
      {{}, std::nullopt, false},
      {{{"DOAS_USER", "nobody"}}, kUser, true},
      {{{"PKEXEC_UID", "65534"}, {"SUDO_UID", "65534"}}, kUser, true},
      {{{"SUDO_UID", "65534"}, {"DOAS_USER", "nobody"}}, kUser, true},
      {{{"PKEXEC_UID", "65534"}, {"SUDO_UID", "0"}}, std::nullopt, false},
      {{{"SUDO_UID", "65534"}, {"DOAS_USER", "root"}}, std::nullopt, false},
      {{{"DOAS_USER", "tbq-no-such-user"}}, std::nullopt, false},
      {{{"DOAS_USER", ""}}, std::nullopt, false},
      {{{"DOAS_USER", "root"}}, 0, false},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& [k, v] : c.markers) {
      setenv(k, v, 1);
      trace += std::string(k) + "=" + v + " ";
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(platform::process::InvokingUid(), c.uid);
    EXPECT_EQ(platform::process::StartedForAUser(), !c.markers.empty());
    setenv("XAUTHORITY", (root_ + "/xauth-user").c_str(), 1);
    std::vector<std::string> lines;
    platform::process::ScrubInvokedEnvironment(
        [&](const std::string& line) { lines.push_back(line); }, Options());
    EXPECT_EQ(getenv("XAUTHORITY") != nullptr, c.userCookieKept);
    EXPECT_EQ(lines.size(), c.userCookieKept ? 0u : 1u);
    for (const auto& [k, v] : c.markers) unsetenv(k);
  }
}

// `sudo -E` and doas' keepenv bring the user's whole environment: started for a user, the host
// keeps only its list, with the system's PATH and root's HOME and XDG folders. Root's own start
// keeps what it was given.
TEST_F(SessionEnvTest, AStartForAUserKeepsOnlyTheList) {
  const std::vector<std::pair<const char*, const char*>> given = {
      {"QTWEBENGINE_REMOTE_DEBUGGING", "9377"},
      {"OPENSSL_CONF", "/home/u/openssl.cnf"},
      {"GTK_MODULES", "evil"},
      {"LD_LIBRARY_PATH", "/home/u/lib"},
      {"TMPDIR", "/home/u/tmp"},
      {"HOME", "/home/u"},
      {"XDG_CONFIG_HOME", "/home/u/.config"},
      {"XDG_DATA_HOME", "/home/u/.local/share"},
      {"XDG_CACHE_HOME", "/home/u/.cache"},
      {"PATH", "/home/u/bin:/usr/bin"},
      {"LANG", "de_DE.UTF-8"},
      {"LANGUAGE", "de"},
      {"LC_TIME", "en_GB.UTF-8"},
      {"TOBRELQUIN_AUTO_CONNECT", "1"},
      {"DISPLAY", ":0"},
  };
  passwd* root = getpwuid(0);
  ASSERT_NE(root, nullptr);
  const std::string rootHome = root->pw_dir;
  for (const char* who : {"PKEXEC_UID", "SUDO_UID", "DOAS_USER", ""}) {
    SCOPED_TRACE(who);
    clearenv();
    for (const auto& [k, v] : given) setenv(k, v, 1);
    if (*who) setenv(who, std::string(who) == "DOAS_USER" ? "nobody" : "65534", 1);
    platform::process::ScrubInvokedEnvironment([](const std::string&) {}, Options());
    std::vector<std::string> left;
    for (char** e = environ; e && *e; ++e) left.emplace_back(*e);
    std::sort(left.begin(), left.end());
    if (!*who) {
      EXPECT_EQ(left.size(), given.size() + 2);  // the bus and the accessibility bus: none
      EXPECT_STREQ(getenv("HOME"), "/home/u");
      continue;
    }
    std::vector<std::string> expected = {
        "AT_SPI_BUS_ADDRESS=disabled:", "DBUS_SESSION_BUS_ADDRESS=disabled:",
        "DISPLAY=:0", "HOME=" + rootHome, "LANG=de_DE.UTF-8", "LANGUAGE=de",
        "LC_TIME=en_GB.UTF-8", std::string("PATH=") + platform::process::kSystemPath,
        "TOBRELQUIN_AUTO_CONNECT=1",
        std::string(who) + "=" + (std::string(who) == "DOAS_USER" ? "nobody" : "65534")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
  }
}

}  // namespace
