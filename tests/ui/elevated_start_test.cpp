// The host started as root for a desktop user (PKEXEC_UID, SUDO_UID), as pkexec starts it, under
// a real X server: the caller's options are refused before Qt sees them, the caller's plug-in
// paths and platform are not taken, the host's own arguments and a link still reach the app, and
// the URL launcher starts the opener as that user, never as root. The test host stands in for
// the product, its marker plug-ins for what an attacker would have Qt load.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host_process.h"
#include "ui_test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kUser = 65534;  // nobody
using Env = std::vector<std::pair<std::string, std::string>>;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Whether anything listens on this TCP port, on any address.
bool Listening(int port) {
  char local[16];
  std::snprintf(local, sizeof local, ":%04X ", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(Slurp(table));
    for (std::string line; std::getline(lines, line);) {
      // sl, local address, remote address, state (0A: listening)
      std::istringstream fields(line);
      std::string sl, localAddress, remote, state;
      fields >> sl >> localAddress >> remote >> state;
      if (state == "0A" && Has(localAddress + " ", local)) return true;
    }
  }
  return false;
}

class ElevatedStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the host is started as root for a user";
    dir_ = MakeScratchFolder();
    ASSERT_FALSE(dir_.empty());
    // The opener runs as the user: it must reach its script and write what it saw.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::copy(TBQ_MARKER_PLUGINS, dir_ + "/plugins", fs::copy_options::recursive);
    fs::create_directories(dir_ + "/opened");
    ASSERT_EQ(chown((dir_ + "/opened").c_str(), kUser, kUser), 0);
    std::ofstream(dir_ + "/opener")
        << "#!/bin/sh\nout=" << dir_ << "/opened\n"
        << "{ echo \"uid $(id -u)\"; echo \"gid $(id -g)\"; echo \"groups $(id -G)\";"
           " echo \"arg $1\"; env | sed 's/^/env /'; } > $out/tmp && mv $out/tmp $out/seen\n";
    fs::permissions(dir_ + "/opener", fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
    // The X cookie as the user's own file, as a desktop session has it.
    if (const char* xauth = std::getenv("XAUTHORITY")) {
      fs::copy_file(xauth, dir_ + "/xauth");
      ASSERT_EQ(chown((dir_ + "/xauth").c_str(), kUser, kUser), 0);
    }
    debugLog_ = fs::path(TBQ_TEST_HOST).parent_path() / "vpn_debug.log";
    logStart_ = Slurp(debugLog_).size();
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string Record(const std::string& name) const { return dir_ + "/" + name + ".record"; }
  std::string Output(const std::string& name) const { return dir_ + "/" + name + ".out"; }
  std::string Plugins(const char* kind = "") const { return dir_ + "/plugins" + kind; }
  bool Marked() const {
    return fs::exists(Plugins("/platforms/libtbqmarker.so.loaded")) ||
           fs::exists(Plugins("/platformthemes/libtbqmarker.so.loaded"));
  }
  // What the host logged since the test began, the older file's part too when the log turned.
  std::string NewLog() const {
    const std::string live = Slurp(debugLog_);
    if (live.size() >= logStart_) return live.substr(logStart_);
    const std::string older = Slurp(debugLog_ + ".1");
    return (logStart_ < older.size() ? older.substr(logStart_) : std::string()) + live;
  }

  // The test host as pkexec starts it: root, with PKEXEC_UID (unless `env` names the user
  // otherwise) and the session on X.
  std::unique_ptr<HostProcess> Start(const std::string& name, std::vector<std::string> args,
                                     Env env, bool forUser = true) {
    Env all = {{"TBQ_TEST_LOCK_DIR", dir_ + "/lock"},
               {"TBQ_TEST_MESSAGE_FILE", dir_ + "/messages"},
               {"TBQ_TEST_RECORD", Record(name)},
               {"TBQ_TESTAPP_RECORD", Record(name)},
               {"TBQ_TESTAPP_CLOSE_MS", "300"},
               {"TBQ_TEST_OPENER", dir_ + "/opener"},
               {"QT_QPA_PLATFORM", "xcb"}};
    // Root's own start keeps root's cookie from the test's environment, as a root shell has it.
    if (forUser && fs::exists(dir_ + "/xauth")) all.emplace_back("XAUTHORITY", dir_ + "/xauth");
    bool named = false;
    for (const auto& [k, v] : env) {
      named |= k == "SUDO_UID" || k == "PKEXEC_UID" || k == "DOAS_USER";
    }
    if (forUser && !named) all.emplace_back("PKEXEC_UID", std::to_string(kUser));
    // A row's own value of a variable replaces the one above.
    for (const auto& kv : env) {
      std::erase_if(all, [&](const auto& e) { return e.first == kv.first; });
      all.push_back(kv);
    }
    auto host = std::make_unique<HostProcess>(TBQ_TEST_HOST, args, all, Output(name), true);
    EXPECT_TRUE(host->started());
    return host;
  }

  std::string dir_;
  std::string debugLog_;
  size_t logStart_ = 0;
};

// Every option that is not the host's own ends an elevated start with status 2 and one line,
// before Qt or the web engine could act on it.
TEST_F(ElevatedStartTest, ForeignOptionsAreRefusedWithStatusTwo) {
  std::ofstream(dir_ + "/style.qss") << "* { background: red }";
  const struct {
    std::vector<std::string> args;
    const char* refused;
  } cases[] = {
      {{"-platformpluginpath", Plugins("/platforms"), "-platform", "tbqmarker"},
       "-platformpluginpath"},
      {{"-platform", "vnc"}, "-platform"},
      {{"-platformtheme", "tbqmarker"}, "-platformtheme"},
      {{"-plugin", "tbqmarker"}, "-plugin"},
      {{"-stylesheet", dir_ + "/style.qss"}, "-stylesheet"},
      {{"--webEngineArgs", "--remote-debugging-port=9377"}, "--webEngineArgs"},
      {{"larkspan://import?zu_url=x", "--remote-debugging-port=9377"},
       "--remote-debugging-port=9377"},
      {{"--renderer-cmd-prefix=/usr/bin/touch"}, "--renderer-cmd-prefix=/usr/bin/touch"},
      {{"--auto-connect", "--autotest-not"}, "--autotest-not"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string name = "refused" + std::to_string(i++);
    SCOPED_TRACE(c.refused);
    auto host = Start(name, c.args, {});
    EXPECT_EQ(host->Wait(15s), 2);
    EXPECT_EQ(Slurp(Output(name)), "Tobrelquin: unknown option \"" + std::string(c.refused) +
                                       "\"; running as root it takes no options but its own\n");
    EXPECT_FALSE(fs::exists(Record(name)));  // no app, no window
    EXPECT_FALSE(Marked());
    EXPECT_FALSE(Listening(5900));
    EXPECT_FALSE(Listening(9377));
  }
}

// The user's plug-in paths, theme and platform choice are not taken: the marker plug-ins stay
// unloaded and the window comes up on xcb; no VNC server listens. Root's own start keeps its
// own environment, which shows that the markers would load, apart from a platform that is none
// of the session's.
TEST_F(ElevatedStartTest, TheUsersPluginPathsAndPlatformAreNotTaken) {
  const struct {
    const char* name;
    Env env;
    bool forUser;
    const char* logged;  // what the host says it left out, or nothing: a marker loads
  } cases[] = {
      {"platform plugin path",
       {{"QT_QPA_PLATFORM_PLUGIN_PATH", Plugins("/platforms")}, {"QT_QPA_PLATFORM", "tbqmarker"}},
       true, "Host: ignoring QT_QPA_PLATFORM_PLUGIN_PATH of the invoking user"},
      {"plugin path and theme",
       {{"QT_PLUGIN_PATH", Plugins()}, {"QT_QPA_PLATFORMTHEME", "tbqmarker"},
        {"SUDO_UID", "65534"}},
       true, "Host: ignoring QT_PLUGIN_PATH of the invoking user"},
      {"vnc", {{"QT_QPA_PLATFORM", "vnc"}}, true,
       "Host: dropping QT_QPA_PLATFORM from the session: not xcb, wayland, \"wayland;xcb\" or "
       "offscreen"},
      // A locale variable's name is the caller's too: its line cannot be broken or forged.
      {"locale name with controls", {{"LC_X\n[2026-01-01 08:00:00.000] \x1b[2J\\", "/tmp"}}, true,
       "Host: dropping LC_X\\x0a[2026-01-01 08:00:00.000] \\x1b[2J\\x5c from the session: not a "
       "locale name\r\n"},
      {"root's platform plugin path",
       {{"QT_QPA_PLATFORM_PLUGIN_PATH", Plugins("/platforms")}, {"QT_QPA_PLATFORM", "tbqmarker"}},
       false,
       "Host: dropping QT_QPA_PLATFORM from the session: not xcb, wayland, \"wayland;xcb\" or "
       "offscreen"},
      {"root's plugin path and theme",
       {{"QT_PLUGIN_PATH", Plugins()}, {"QT_QPA_PLATFORMTHEME", "tbqmarker"}}, false, nullptr},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "env" + std::to_string(i++);
    fs::remove(Plugins("/platforms/libtbqmarker.so.loaded"));
    fs::remove(Plugins("/platformthemes/libtbqmarker.so.loaded"));
    auto host = Start(name, {}, c.env, c.forUser);
    if (c.logged) {
      ASSERT_TRUE(WaitForLine(Record(name), "shown 1280x720 Tobrelquin", 20s))
          << Slurp(Output(name));
      EXPECT_TRUE(Contains(ReadLines(Record(name)), "platform xcb"));
      EXPECT_FALSE(Listening(5900));
      EXPECT_EQ(host->Wait(15s), 0);
      EXPECT_FALSE(Marked());
      EXPECT_TRUE(Has(NewLog(), c.logged)) << NewLog();
    } else {
      ASSERT_TRUE(PumpUntil([&] { return Marked() || !host->Running(); }, 20s));
      EXPECT_TRUE(Marked()) << Slurp(Output(name));
      host->Signal(SIGTERM);
      host->Wait(15s);
    }
  }
}

// A link, the host's own switches (the relaunch marker in any letter case) and plain words reach
// the app in order while Qt sees the program alone; of the session only what is the user's own
// stays. The URL launcher starts the opener as that user, with that session, never as root.
TEST_F(ElevatedStartTest, TheHostsArgumentsReachTheAppAndTheOpenerRunsAsTheUser) {
  const std::vector<std::string> args = {
      "larkspan://import?zu_url=https%3A%2F%2Fsvc.example&username=u&password=p",
      "--auto-connect", "--Elevated-RELAUNCH", "--autotest", "--connect-after-elevate", "plain"};
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  auto host = Start("args", args,
                    {{"TBQ_TESTAPP_LAUNCH", "https://portal.example/page?x=1"},
                     {"TBQ_TESTAPP_ENV", "QT_QPA_PLATFORM,DISPLAY,XAUTHORITY,XDG_RUNTIME_DIR,"
                                         "DBUS_SESSION_BUS_ADDRESS,WAYLAND_DISPLAY"},
                     {"XDG_RUNTIME_DIR", "/tmp"},
                     {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/tmp/bus"},
                     {"WAYLAND_DISPLAY", "../../tmp/socket"},
                     {"QT_STYLE_OVERRIDE", "tbqmarker"}});
  ASSERT_TRUE(WaitForLine(Record("args"), "launched 1", 20s)) << Slurp(Output("args"));
  EXPECT_EQ(host->Wait(15s), 0);
  const auto lines = ReadLines(Record("args"));
  const int entry = IndexOf(lines, "entry 6");
  ASSERT_GE(entry, 0) << Slurp(Record("args"));
  for (size_t i = 0; i < args.size(); ++i) {
    EXPECT_EQ(lines[entry + 1 + i], "arg " + std::to_string(i) + " " + args[i]);
  }
  EXPECT_TRUE(Contains(lines, "qt " + std::string(TBQ_TEST_HOST)));
  for (const std::string& env : std::vector<std::string>{
           "env QT_QPA_PLATFORM=xcb", "env DISPLAY=" + display, "env XDG_RUNTIME_DIR=-",
           "env DBUS_SESSION_BUS_ADDRESS=disabled:", "env WAYLAND_DISPLAY=-"}) {
    EXPECT_TRUE(Contains(lines, env)) << env;
  }
  // The window came up on root's copy of the user's cookie, which went with the host.
  const auto cookie = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("env XAUTHORITY=/tmp/tobrelquin-xauth-", 0) == 0;
  });
  ASSERT_NE(cookie, lines.end()) << Slurp(Record("args"));
  EXPECT_FALSE(fs::exists(cookie->substr(std::string("env XAUTHORITY=").size())));
  const std::string log = NewLog();
  for (const char* dropped :
       {"Host: dropping XDG_RUNTIME_DIR from the session: not /run/user/65534",
        "Host: dropping DBUS_SESSION_BUS_ADDRESS from the session: not "
        "unix:path=/run/user/65534/bus",
        "Host: dropping WAYLAND_DISPLAY from the session: not a socket name",
        "Host: ignoring QT_STYLE_OVERRIDE of the invoking user"}) {
    EXPECT_TRUE(Has(log, dropped)) << dropped << "\n" << log;
  }

  ASSERT_TRUE(PumpUntil([&] { return fs::exists(dir_ + "/opened/seen"); }, 10s));
  const auto seen = ReadLines(dir_ + "/opened/seen");
  for (const std::string& line : std::vector<std::string>{
           "uid 65534", "gid 65534", "groups 65534", "arg https://portal.example/page?x=1",
           "env DISPLAY=" + display, "env XAUTHORITY=" + dir_ + "/xauth", "env HOME=/nonexistent",
           "env USER=nobody", "env QT_QPA_PLATFORM=xcb"}) {
    EXPECT_TRUE(Contains(seen, line)) << line << "\n" << Slurp(dir_ + "/opened/seen");
  }
  for (const std::string& line : seen) {
    EXPECT_NE(line.rfind("env PKEXEC_UID=", 0), 0u) << line;
    EXPECT_NE(line.rfind("env TBQ_", 0), 0u) << line;
  }
}

// By sudo the opener also runs as the user; root's own start has no user to run it as and
// opens nothing.
TEST_F(ElevatedStartTest, TheLauncherNeedsAnInvokingUserOtherThanRoot) {
  // Root's own cookie, for the start that pkexec made for root.
  const std::string xauth = std::getenv("XAUTHORITY") ? std::getenv("XAUTHORITY") : "";
  const struct {
    const char* name;
    Env env;
    bool forUser;
    bool opens;
  } cases[] = {
      {"sudo", {{"SUDO_UID", "65534"}}, true, true},
      {"pkexec by root",
       {{"PKEXEC_UID", "0"}, {"XAUTHORITY", xauth}},
       true, false},
      {"root", {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ + "/opened/seen");
    Env env = c.env;
    env.emplace_back("TBQ_TESTAPP_LAUNCH", "https://portal.example/");
    const std::string name = std::string("launch_") + (c.opens ? "1" : "0") + c.name[0];
    auto host = Start(name, {}, env, c.forUser);
    const std::string line = std::string("launched ") + (c.opens ? "1" : "0");
    ASSERT_TRUE(WaitForLine(Record(name), line, 20s)) << Slurp(Output(name));
    EXPECT_EQ(host->Wait(15s), 0);
    if (c.opens) {
      ASSERT_TRUE(PumpUntil([&] { return fs::exists(dir_ + "/opened/seen"); }, 10s));
      EXPECT_TRUE(Contains(ReadLines(dir_ + "/opened/seen"), "uid 65534"));
    } else {
      PumpUntil([] { return false; }, 300ms);
      EXPECT_FALSE(fs::exists(dir_ + "/opened/seen"));
      EXPECT_TRUE(Has(Slurp(Output(name)),
                      "URL launcher: not opening portal.example: a browser never runs as root"))
          << Slurp(Output(name));
    }
  }
}

// The session values are checked on every elevated start, those a direct relaunch brings as
// arguments too: with no marker against root's own session, with doas' against that user's.
// A VNC platform and a display on another host are dropped with a line each; the window still
// comes up on the X server of the session, and no VNC server listens.
TEST_F(ElevatedStartTest, SessionArgumentsAreCheckedWithoutAMarkerAndUnderDoas) {
  const struct {
    const char* name;
    Env env;
    bool forUser;
  } cases[] = {
      {"root", {}, false},
      {"doas", {{"DOAS_USER", "nobody"}}, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string vnc = "vnc" + std::to_string(i);
    auto host = Start(vnc, {"--session-env=QT_QPA_PLATFORM=vnc"}, c.env, c.forUser);
    ASSERT_TRUE(WaitForLine(Record(vnc), "shown 1280x720 Tobrelquin", 20s)) << Slurp(Output(vnc));
    EXPECT_TRUE(Contains(ReadLines(Record(vnc)), "platform xcb"));
    EXPECT_FALSE(Listening(5900));
    EXPECT_EQ(host->Wait(15s), 0);
    EXPECT_TRUE(Has(NewLog(), "Host: dropping QT_QPA_PLATFORM from the session: not xcb, "
                              "wayland, \"wayland;xcb\" or offscreen"))
        << NewLog();

    // Offscreen, so the dropped display leaves the host a platform to start on.
    const std::string display = "display" + std::to_string(i++);
    Env env = c.env;
    env.emplace_back("QT_QPA_PLATFORM", "offscreen");
    env.emplace_back("TBQ_TESTAPP_ENV", "DISPLAY");
    host = Start(display, {"--session-env=DISPLAY=host:0"}, env, c.forUser);
    ASSERT_TRUE(WaitForLine(Record(display), "shown 1280x720 Tobrelquin", 20s))
        << Slurp(Output(display));
    EXPECT_TRUE(Contains(ReadLines(Record(display)), "env DISPLAY=-"));
    EXPECT_EQ(host->Wait(15s), 0);
    EXPECT_TRUE(Has(NewLog(), "Host: dropping DISPLAY from the session: not a local display "
                              "(:N or :N.S)"))
        << NewLog();
  }
}

// Under `sudo -E` the user's whole environment arrives. Of it the host keeps its list alone
// before Qt exists: no DevTools port, OpenSSL configuration, GTK modules or library path of the
// user's, root's HOME and XDG folders, the system's PATH, the locale and the marker kept.
TEST_F(ElevatedStartTest, UnderSudoMinusETheUsersEnvironmentIsLeftOut) {
  const std::vector<std::string> names = {
      "QTWEBENGINE_REMOTE_DEBUGGING", "OPENSSL_CONF", "GTK_MODULES", "LD_LIBRARY_PATH", "TMPDIR",
      "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "PATH", "LC_TIME", "SUDO_UID",
      "PKEXEC_UID"};
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "" : ",") + n;
  const passwd* root = getpwuid(0);
  ASSERT_NE(root, nullptr);
  const std::string rootHome = root->pw_dir;
  for (const char* marker : {"SUDO_UID", "PKEXEC_UID"}) {
    SCOPED_TRACE(marker);
    const std::string name = std::string("sudo_e_") + marker;
    auto host = Start(name, {},
                      {{marker, "65534"},
                       {"TBQ_TESTAPP_ENV", list},
                       {"TBQ_TESTAPP_CLOSE_MS", "100"},
                       {"QTWEBENGINE_REMOTE_DEBUGGING", "9377"},
                       {"OPENSSL_CONF", dir_ + "/openssl.cnf"},
                       {"GTK_MODULES", "tbqmarker"},
                       {"LD_LIBRARY_PATH", dir_},
                       {"TMPDIR", dir_},
                       {"HOME", dir_},
                       {"XDG_CONFIG_HOME", dir_ + "/.config"},
                       {"XDG_DATA_HOME", dir_ + "/.local/share"},
                       {"XDG_CACHE_HOME", dir_ + "/.cache"},
                       {"PATH", dir_ + ":/usr/bin:/bin"},
                       {"LC_TIME", "C.UTF-8"}});
    ASSERT_TRUE(WaitForLine(Record(name), "shown 1280x720 Tobrelquin", 20s))
        << Slurp(Output(name));
    EXPECT_EQ(host->Wait(15s), 0);
    const auto lines = ReadLines(Record(name));
    const bool sudo = std::string(marker) == "SUDO_UID";
    for (const std::string& line : std::vector<std::string>{
             "env QTWEBENGINE_REMOTE_DEBUGGING=-", "env OPENSSL_CONF=-", "env GTK_MODULES=-",
             "env LD_LIBRARY_PATH=-", "env TMPDIR=-", "env HOME=" + rootHome, "env XDG_CONFIG_HOME=-",
             "env XDG_DATA_HOME=-", "env XDG_CACHE_HOME=-",
             "env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
             "env LC_TIME=C.UTF-8", std::string("env SUDO_UID=") + (sudo ? "65534" : "-"),
             std::string("env PKEXEC_UID=") + (sudo ? "-" : "65534")}) {
      EXPECT_TRUE(Contains(lines, line)) << line << "\n" << Slurp(Record(name));
    }
    EXPECT_FALSE(Listening(9377));
  }
}

// A copy that is not root but holds capabilities (here CAP_NET_ADMIN as an ambient one, as a
// file capability would give it) refuses to start with one line, before it reads anything else.
TEST_F(ElevatedStartTest, CapabilitiesWithoutRootAreRefused) {
  const std::string out = Output("caps");
  HostProcess host("/usr/bin/setpriv",
                   {"--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=+net_admin",
                    "--ambient-caps=+net_admin", TBQ_TEST_HOST},
                   {{"TBQ_TEST_LOCK_DIR", dir_ + "/lock"}, {"TBQ_TESTAPP_RECORD", Record("caps")}},
                   out, true);
  ASSERT_TRUE(host.started());
  EXPECT_EQ(host.Wait(15s), 2);
  EXPECT_EQ(Slurp(out), "Tobrelquin: refusing to run with capabilities but not as root\n");
  EXPECT_FALSE(fs::exists(Record("caps")));
  EXPECT_FALSE(fs::exists(dir_ + "/lock"));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
