// The real client as root on a desktop of the test's own (Xvfb), started as pkexec leaves it for
// a desktop user (PKEXEC_UID, the session as --session-env arguments) and from a root shell,
// while a program of that user offers it buses that would run a script of the user's as root:
// it owns the X selection through which dbus-launch hands root a session bus (dbus-launch is
// installed), with `unixexec:path=<script>` on its window, sets the accessibility bus address
// on the display's root window (AT_SPI_BUS) and, on a session bus of the user's own that the
// client is given, owns org.a11y.Bus, says it is enabled and answers GetAddress with another
// such address (the last start without the root window's, which Qt would take first). The
// client comes up and shows its window; no script ever runs.
// Writes test-artifacts/session_bus_NAME.png for each start.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include "rig/client_copy.h"
#include "rig/desktop_user.h"
#include "rig/rig.h"
#include "rig/xvfb.h"

// Last: Xlib defines Bool, Status and None as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

using rig::AsDesktopUser;

constexpr uid_t kDesktopUser = rig::kDesktopUid;
constexpr int kScreenWidth = 1280, kScreenHeight = 800;
constexpr const char* kRuntime = rig::kDesktopRuntime;
constexpr const char* kUserBus = rig::kDesktopBus;
constexpr char kProgramSwitch[] = "--desktop-program";

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ---- The desktop user's own program: this binary again, started as that user ----

// Owns dbus-launch's selection for root with `sessionAddress` on its window and puts
// `atspiAddress` on the root window, then keeps the selection until it is killed.
int OfferXBuses(const char* sessionAddress, const char* atspiAddress) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  const std::string machine = rig::ReadFile("/etc/machine-id").substr(0, 32);
  const Window root = DefaultRootWindow(d);
  const Window owner = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  const auto set = [&](Window w, const char* name, Atom type, int format, const void* data,
                       int count) {
    XChangeProperty(d, w, XInternAtom(d, name, False), type, format, PropModeReplace,
                    static_cast<const unsigned char*>(data), count);
  };
  set(owner, "_DBUS_SESSION_BUS_ADDRESS", XA_STRING, 8, sessionAddress,
      static_cast<int>(std::strlen(sessionAddress)));
  const long pid = getpid();
  set(owner, "_DBUS_SESSION_BUS_PID", XA_CARDINAL, 32, &pid, 1);
  XSetSelectionOwner(d, XInternAtom(d, ("_DBUS_SESSION_BUS_SELECTION_root_" + machine).c_str(),
                                    False),
                     owner, CurrentTime);
  set(root, "AT_SPI_BUS", XA_STRING, 8, atspiAddress, static_cast<int>(std::strlen(atspiAddress)));
  XSync(d, False);
  std::cout << "ready" << std::endl;
  for (XEvent e;;) XNextEvent(d, &e);
}

// org.a11y.Bus as the at-spi launcher offers it: enabled, with `address` as the bus.
class A11yBus : public QDBusVirtualObject {
 public:
  explicit A11yBus(QString address) : address_(std::move(address)) {}
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
    if (m.member() == "GetAddress") return bus.send(m.createReply(address_));
    if (m.member() == "Get") {
      return bus.send(m.createReply(QVariant::fromValue(QDBusVariant(true))));
    }
    if (m.member() == "GetAll") {
      const QVariantMap all = {{"IsEnabled", true}, {"ScreenReaderEnabled", true}};
      return bus.send(m.createReply(all));
    }
    return false;
  }

 private:
  QString address_;
};

int OfferA11yBus(int argc, char** argv, const char* busAddress, const char* a11yAddress) {
  QCoreApplication app(argc, argv);
  QDBusConnection bus = QDBusConnection::connectToBus(busAddress, "user");
  A11yBus object(a11yAddress);
  if (!bus.registerVirtualObject("/org/a11y/bus", &object) ||
      !bus.registerService("org.a11y.Bus")) {
    return 1;
  }
  std::cout << "ready" << std::endl;
  return app.exec();
}

// The pids of the connections on the bus at `busAddress`, one a line.
int BusPeers(int argc, char** argv, const char* busAddress) {
  QCoreApplication app(argc, argv);
  QDBusConnection bus = QDBusConnection::connectToBus(busAddress, "peers");
  if (!bus.isConnected()) return 1;
  for (const QString& name : bus.interface()->registeredServiceNames().value()) {
    if (name.startsWith(':')) std::cout << bus.interface()->servicePid(name).value() << "\n";
  }
  return 0;
}

// ---- The test ----

std::string SelfPath() { return fs::read_symlink("/proc/self/exe").string(); }

// Windows come and go while the tree is walked: their errors are no failure.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// Whether a viewable top-level window of the client's class, larger than an icon, is up.
bool ClientWindowShown(Display* d) {
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return false;
  bool shown = false;
  for (unsigned int i = 0; i < n && !shown; ++i) {
    XWindowAttributes a;
    XClassHint hint{};
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable ||
        a.width < 300 || !XGetClassHint(d, children[i], &hint)) {
      continue;
    }
    shown = hint.res_class && Has(hint.res_class, "obrelquin");
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  if (children) XFree(children);
  return shown;
}

bool SaveScreen(Display* d, const QString& path) {
  XImage* shot =
      XGetImage(d, DefaultRootWindow(d), 0, 0, kScreenWidth, kScreenHeight, AllPlanes, ZPixmap);
  if (!shot) return false;
  QImage image(kScreenWidth, kScreenHeight, QImage::Format_RGB32);
  for (int y = 0; y < kScreenHeight; ++y) {
    for (int x = 0; x < kScreenWidth; ++x) {
      image.setPixel(x, y, 0xff000000u | static_cast<QRgb>(XGetPixel(shot, x, y)));
    }
  }
  XDestroyImage(shot);
  QDir().mkpath(QFileInfo(path).path());
  return image.save(path);
}

// A script of the desktop user's that notes, when anything runs it, who ran it.
std::string Script(const rig::TempDir& dir, const std::string& name) {
  const std::string path = dir.path() + "/" + name;
  rig::WriteFile(path, "#!/bin/sh\necho \"" + name + " uid $(id -u)\" >> " + dir.path() +
                           "/ran\n");
  chmod(path.c_str(), 0755);
  if (chown(path.c_str(), kDesktopUser, kDesktopUser) != 0) throw rig::RigError("chown failed");
  return path;
}

struct Start {
  const char* name;
  bool forUser;      // PKEXEC_UID and the session as arguments; else a root shell's environment
  bool userBus;      // the user's own session bus is part of the session
  bool atspiOnRoot;  // the root window names an accessibility bus (which Qt takes first)
};

TEST(HostSessionBus, NoBusTheDesktopOffersRunsAnythingAsRoot) {
  TBQ_REQUIRE_ROOT();
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb";
  ASSERT_EQ(access("/usr/bin/dbus-launch", X_OK), 0) << "dbus-launch (dbus-x11) is missing";
  rig::Xvfb xvfb(kScreenWidth, kScreenHeight, "session_bus_xvfb.log");
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb gave no display";
  rig::Netns ns("sbus");
  rig::TempDir dir("sbus");
  const fs::path copy(dir.path());
  rig::CopyClient(copy);
  const std::string sessionScript = Script(dir, "session-bus");
  const std::string atspiScript = Script(dir, "atspi-root-window");
  const std::string a11yScript = Script(dir, "a11y-bus");
  const std::string self = SelfPath();
  const std::string display = xvfb.display();
  const std::string artifacts = std::string(TBQ_BINARY_DIR) + "/test-artifacts";

  rig::InNetnsOptions limit;
  limit.limit = 240s;
  ASSERT_TRUE(rig::InNetns(ns, [&] {
    // As after a login: the user's runtime folder; root's home and lock folder of this machine.
    rig::MountDesktopMachine();
    const std::vector<std::string> userEnv = {"DISPLAY=" + display, "HOME=/nonexistent",
                                              "PATH=/usr/bin:/bin",
                                              std::string("XDG_RUNTIME_DIR=") + kRuntime};
    rig::Spawned x(AsDesktopUser({self, kProgramSwitch, "x11", "unixexec:path=" + sessionScript,
                             "unixexec:path=" + atspiScript}),
              userEnv, dir.path() + "/x11-program.out");
    ASSERT_TRUE(rig::WaitUntil(
        [&] { return Has(rig::ReadFile(dir.path() + "/x11-program.out"), "ready"); }, 10s))
        << rig::ReadFile(dir.path() + "/x11-program.out");
    // The user's bus is the user's own program, set up as the user likes: this one takes root's
    // connection, so the session value reaches a bus that answers.
    rig::DesktopBus bus(dir.path(), userEnv);
    rig::Spawned a11y(AsDesktopUser({self, kProgramSwitch, "a11y", kUserBus,
                                "unixexec:path=" + a11yScript}),
                 userEnv, dir.path() + "/a11y-program.out");
    ASSERT_TRUE(rig::WaitUntil(
        [&] { return Has(rig::ReadFile(dir.path() + "/a11y-program.out"), "ready"); }, 10s))
        << rig::ReadFile(dir.path() + "/a11y-program.out");

    Display* d = XOpenDisplay(display.c_str());
    ASSERT_NE(d, nullptr);
    XSetErrorHandler(IgnoreXError);
    const Start starts[] = {{"for_user", true, false, true},
                            {"for_user_with_its_bus", true, true, true},
                            {"root_shell", false, false, true},
                            {"for_user_with_its_bus_only", true, true, false}};
    for (const Start& s : starts) {
      SCOPED_TRACE(s.name);
      if (!s.atspiOnRoot) {
        XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, "AT_SPI_BUS", False));
        XSync(d, False);
      }
      // What pkexec leaves (root's own variables, the marker) or a root shell has.
      std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root",
                                      "USER=root", "LOGNAME=root", "SHELL=/bin/bash"};
      std::vector<std::string> argv = {(copy / "tobrelquin").string()};
      if (s.forUser) {
        env.push_back("PKEXEC_UID=" + std::to_string(kDesktopUser));
        argv.push_back("--session-env=DISPLAY=" + display);
        if (s.userBus) {
          argv.push_back(std::string("--session-env=XDG_RUNTIME_DIR=") + kRuntime);
          argv.push_back(std::string("--session-env=DBUS_SESSION_BUS_ADDRESS=") + kUserBus);
        }
      } else {
        env.push_back("DISPLAY=" + display);
      }
      const std::string out = dir.path() + "/client_" + s.name + ".out";
      rig::Spawned client(argv, env, out);
      const auto logs = [&] {
        return rig::ReadFile(out) + rig::ReadFile((copy / "vpn_debug.log").string());
      };
      ASSERT_TRUE(rig::WaitUntil([&] { return ClientWindowShown(d) || !client.Running(); }, 40s,
                                 200ms))
          << logs();
      ASSERT_TRUE(client.Running()) << logs();
      if (s.userBus) {
        // The client is on the user's bus, where org.a11y.Bus answers.
        bool onTheBus = false;
        rig::WaitUntil([&] {
          const rig::CmdResult peers =
              rig::Run(AsDesktopUser({self, kProgramSwitch, "peers", kUserBus}));
          onTheBus = Has("\n" + peers.output, "\n" + std::to_string(client.pid()) + "\n");
          return onTheBus;
        }, 10s, 250ms);
        EXPECT_TRUE(onTheBus) << logs();
      }
      // Time for the theme probe, the tray and the accessibility bridge to have asked.
      std::this_thread::sleep_for(5s);
      EXPECT_TRUE(client.Running()) << logs();
      EXPECT_TRUE(SaveScreen(d, QString::fromStdString(artifacts + "/session_bus_" + s.name +
                                                       ".png")));
      client.Stop();
      EXPECT_EQ(rig::ReadFile(dir.path() + "/ran"), "") << logs();
      fs::remove(dir.path() + "/ran");
    }
    XCloseDisplay(d);
  }, limit));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == kProgramSwitch) {
    const std::string mode = argv[2];
    if (mode == "x11" && argc == 5) return OfferXBuses(argv[3], argv[4]);
    if (mode == "a11y" && argc == 5) return OfferA11yBus(argc, argv, argv[3], argv[4]);
    if (mode == "peers" && argc == 4) return BusPeers(argc, argv, argv[3]);
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
