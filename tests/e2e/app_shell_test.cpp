// The real client on a real desktop: Xvfb with a tray host (trayer), the product executable
// with its app started in the client namespace with a "larkspan" link and "--auto-connect",
// its preferences seeded in its own config folder. The namespace's resolver answers public
// names as one with the internet behind it does, and no hosts entry names the internet probe's
// host: the client runs the probe a user's machine runs. It signs in to the fixture service in
// the gateway namespace by the link and connects by itself: to ocserv, where its tray menu
// offers Disconnect and Quit from that menu ends it through the host's teardown; and to a
// wireguard-go node as a full tunnel, ended as a desktop ends a program (SIGTERM). Routes and
// resolv.conf are then as they were, and the password is in no log. A probe host that the
// network does not know stops the connect with "network unavailable" before any adapter (the
// app's controller in-process, where its text can be read). Writes
// test-artifacts/app_shell_tray_menu.png.
#include <dlfcn.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QPoint>
#include <QRect>
#include <QImage>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>

#include "app/core/config/build_config.h"
#include "rig/app_gateway.h"
#include "rig/client_copy.h"
#include "rig/in_process_app.h"
#include "rig/in_process_host.h"
#include "rig/rig.h"

// Last: Xlib defines Bool, Status and None as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

extern char** environ;
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using fixtures::ApiFixtureServer;

constexpr const char* kPassword = "Lk7-e2e-Pw9";
constexpr int kScreenWidth = 1024, kScreenHeight = 900;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A process of the test's own on the machine (not in a namespace), killed by its id at the end.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env, int keepFd = -1) {
    std::vector<std::string> all;
    for (char** e = environ; *e; ++e) all.emplace_back(*e);
    all.insert(all.end(), env.begin(), env.end());
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : all) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = rig::LogDir() + "/app_shell_" + fs::path(argv[0]).filename().string() + ".log";
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (keepFd >= 0) posix_spawn_file_actions_adddup2(&actions, keepFd, 3);
    if (posix_spawnp(&pid_, a[0], &actions, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!rig::WaitUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 3s)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// XTest, loaded at run time (the machine has the library but not its headers).
struct XTest {
  using Motion = int (*)(Display*, int, int, int, unsigned long);
  using Button = int (*)(Display*, unsigned int, Bool, unsigned long);
  using Key = int (*)(Display*, unsigned int, Bool, unsigned long);
  Motion motion = nullptr;
  Button button = nullptr;
  Key key = nullptr;
  XTest() {
    if (void* lib = dlopen("libXtst.so.6", RTLD_NOW)) {
      motion = reinterpret_cast<Motion>(dlsym(lib, "XTestFakeMotionEvent"));
      button = reinterpret_cast<Button>(dlsym(lib, "XTestFakeButtonEvent"));
      key = reinterpret_cast<Key>(dlsym(lib, "XTestFakeKeyEvent"));
    }
  }
  bool ok() const { return motion && button && key; }
  void Click(Display* d, QPoint at, unsigned int which) const {
    motion(d, -1, at.x(), at.y(), 0);
    XSync(d, False);
    usleep(100 * 1000);
    button(d, which, True, 0);
    XSync(d, False);
    usleep(50 * 1000);
    button(d, which, False, 0);
    XSync(d, False);
  }
  void Press(Display* d, KeySym sym) const {
    const unsigned int code = XKeysymToKeycode(d, sym);
    key(d, code, True, 0);
    key(d, code, False, 0);
    XSync(d, False);
  }
};

// Windows come and go while the tree is walked (tooltips, menus): their errors are no failure.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

std::string WmClass(Display* d, Window w) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return {};
  std::string out = std::string(hint.res_name ? hint.res_name : "") + "/" +
                    (hint.res_class ? hint.res_class : "");
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return out;
}

struct Found {
  Window window = 0;
  QRect rect;  // in root coordinates
};

// Every viewable window under `w` with its rectangle on the screen.
void Walk(Display* d, Window w, const std::function<void(Window, const QRect&, const XWindowAttributes&)>& visit) {
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    int x = 0, y = 0;
    Window ignored;
    XTranslateCoordinates(d, children[i], DefaultRootWindow(d), 0, 0, &x, &y, &ignored);
    visit(children[i], QRect(x, y, a.width, a.height), a);
    Walk(d, children[i], visit);
  }
  if (children) XFree(children);
}

// The client's icon docked in the tray: a small window of ours inside trayer's.
Found TrayIcon(Display* d) {
  Found found;
  Walk(d, DefaultRootWindow(d), [&](Window w, const QRect& r, const XWindowAttributes&) {
    if (r.width() <= 64 && r.height() <= 64 && r.top() < 40 && Has(WmClass(d, w), "obrelquin"))
      found = {w, r};
  });
  return found;
}

// The popped-up menu: the tallest unmanaged window on the screen, taller than the docked icon and
// its tooltip (a menu of five rows is under 100 pixels).
Found PopupMenu(Display* d) {
  Found found;
  Walk(d, DefaultRootWindow(d), [&](Window w, const QRect& r, const XWindowAttributes& a) {
    if (a.override_redirect && r.height() > 60 && r.height() > found.rect.height()) found = {w, r};
  });
  return found;
}

bool SaveScreen(Display* d, const QString& path) {
  XImage* shot = XGetImage(d, DefaultRootWindow(d), 0, 0, kScreenWidth, kScreenHeight, AllPlanes, ZPixmap);
  if (!shot) return false;
  QImage image(kScreenWidth, kScreenHeight, QImage::Format_RGB32);
  for (int y = 0; y < kScreenHeight; ++y)
    for (int x = 0; x < kScreenWidth; ++x) image.setPixel(x, y, static_cast<QRgb>(XGetPixel(shot, x, y)));
  XDestroyImage(shot);
  QDir().mkpath(QFileInfo(path).path());
  return image.save(path);
}

std::string Slurp(const std::string& path) { return rig::ReadFile(path); }

struct Client {
  fs::path root;
  std::unique_ptr<rig::Peer> app;
  std::string debugLog() const { return (root / "app_debug.log").string(); }
  std::string logs() const {
    return app->Log() + Slurp(debugLog()) + Slurp((root / "vpn_debug.log").string());
  }
};

// One test's desktop: Xvfb, which tells its display number on fd 3, and trayer docking icons
// at the top right.
class AppShellE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    TBQ_REQUIRE_ROOT();
    if (access("/usr/bin/Xvfb", X_OK) != 0 || access("/usr/bin/trayer", X_OK) != 0)
      GTEST_SKIP() << "needs Xvfb and trayer";
    int displayPipe[2];
    ASSERT_EQ(pipe(displayPipe), 0);
    xvfb_ = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0",
                                 std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24",
                                 "-nolisten", "tcp"},
        std::vector<std::string>{}, displayPipe[1]);
    close(displayPipe[1]);
    ASSERT_TRUE(xvfb_->started());
    std::string number;
    pollfd pfd{displayPipe[0], POLLIN, 0};
    char c;
    while (poll(&pfd, 1, 10000) > 0 && read(displayPipe[0], &c, 1) == 1 && c != '\n') number += c;
    close(displayPipe[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb gave no display";
    display = ":" + number;
    x = XOpenDisplay(display.c_str());
    ASSERT_NE(x, nullptr);
    XSetErrorHandler(IgnoreXError);
    trayer_ = std::make_unique<Child>(
        std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                 "request", "--height", "32"},
        std::vector<std::string>{"DISPLAY=" + display});
    const Atom trayAtom = XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False);
    ASSERT_TRUE(rig::WaitUntil([&] { return XGetSelectionOwner(x, trayAtom) != None; }, 10s));
  }
  void TearDown() override {
    trayer_.reset();
    if (x) XCloseDisplay(x);
    xvfb_.reset();
  }

  // The client on this desktop: a copy of the executable beside its data in dir, its own home
  // and config folder with the first-run questions answered, external control on and the
  // preferences given (JSON members), started in the road's client namespace with its service's
  // link and --auto-connect.
  Client Start(const rig::AppGateway& road, const rig::TempDir& dir, const std::string& prefs = {}) {
    const fs::path root(dir.path());
    rig::CopyClient(root);
    fs::create_directories(root / "runtime");
    fs::permissions(root / "runtime", fs::perms::owner_all);
    fs::create_directories(root / "config/Tobrelquin/Tobrelquin");
    rig::WriteFile((root / "config/Tobrelquin/Tobrelquin/preferences.json").string(),
                   R"({"tutorial_seen": true, "external_control_prompted": true,)"
                   R"( "external_control_enabled": true, "app_locale": "en")" +
                       (prefs.empty() ? std::string() : ", " + prefs) + "}");

    const std::string zuUrl = road.api->baseUrl().toStdString();
    const std::string linkArg = "larkspan://import?zu_url=" +
                                QUrl::toPercentEncoding(QString::fromStdString(zuUrl)).toStdString() +
                                "&username=" + road.gw.options().user + "&password=" + kPassword;
    rig::PeerOptions run;
    run.log_path = rig::LogDir() + "/app_shell_client.log";
    run.cwd = dir.path();
    run.env = {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "HOME=" + dir.path(),
               "XDG_RUNTIME_DIR=" + dir.path() + "/runtime", "XDG_CONFIG_HOME=" + dir.path() + "/config",
               "XDG_DATA_HOME=" + dir.path() + "/share", "XDG_CACHE_HOME=" + dir.path() + "/cache",
               "DBUS_SESSION_BUS_ADDRESS=disabled:", "XAUTHORITY=/nonexistent"};
    return Client{root, std::make_unique<rig::Peer>(
                            road.client,
                            std::vector<std::string>{(root / "tobrelquin").string(), linkArg, "--auto-connect"},
                            run)};
  }

  std::string display;
  Display* x = nullptr;

 private:
  std::unique_ptr<Child> xvfb_, trayer_;
};

TEST_F(AppShellE2E, ALinkAndTheSwitchSignInAndConnectAndTheTraysQuitGivesEverythingBack) {
  XTest xtest;
  ASSERT_TRUE(xtest.ok()) << "libXtst.so.6 missing";

  // The networks: the client reaches the gateway namespace, where ocserv and the service run.
  rig::AppGateway road("appshell", kPassword, "Tobrelquin Service Test CA");
  const rig::Netns& client = road.client;
  ApiFixtureServer* api = road.api.get();

  rig::TempDir dir("appshell");
  const std::string routesBefore = client.ShOk("ip -4 route show table main");
  const std::string resolvPath = client.EtcDir() + "/resolv.conf";
  const std::string resolvBefore = Slurp(resolvPath);
  const Client started = Start(road, dir);
  rig::Peer& app = *started.app;
  const std::string debugLog = started.debugLog();
  const auto logs = [&] { return started.logs(); };

  // Signed in by the link, connected by the switch.
  ASSERT_TRUE(rig::WaitUntil([&] { return Has(Slurp(debugLog), "connect: after applyNetworkConfig") || !app.Running(); },
                             40s, 200ms))
      << logs();
  ASSERT_TRUE(app.Running()) << "ended with " << app.Stop() << "\n" << logs();
  EXPECT_EQ(api->requestsTo("POST", "/api/v1/auth/login").size(), 1u);
  EXPECT_TRUE(Has(Slurp(debugLog), "auto-connect calling connect() attempt=0")) << Slurp(debugLog);
  EXPECT_TRUE(client.Sh("ip link show DravikSSL").ok());
  // The internet probe asked the network's resolver.
  EXPECT_GT(road.dns.QueriesFor(build_config::kProbeHost), 0);

  // The tray menu, opened by a right click on the docked icon, once it offers Disconnect. The
  // tray learns "connected" from a status poll after the connect, later on a slow build; a menu
  // opened before shows "Connecting", so it is closed and opened again until then.
  Found icon;
  ASSERT_TRUE(rig::WaitUntil([&] { return (icon = TrayIcon(x)).window != 0; }, 10s)) << app.Log();
  const auto menusShown = [&] {
    const std::string log = app.Log();
    size_t n = 0;
    for (size_t at = log.find("menu: "); at != std::string::npos; at = log.find("menu: ", at + 1)) ++n;
    return n;
  };
  Found menu;
  std::string shown;
  ASSERT_TRUE(rig::WaitUntil(
      [&] {
        const size_t before = menusShown();
        xtest.Click(x, icon.rect.center(), 3);
        // The app logs what it pops up: the click has reached it.
        if (!rig::WaitUntil([&] { return menusShown() > before; }, 10s, 100ms)) return false;
        const std::string log = app.Log();
        shown = log.substr(log.rfind("menu: "));
        shown = shown.substr(0, shown.find('\n'));
        if (!rig::WaitUntil([&] { return (menu = PopupMenu(x)).window != 0; }, 10s, 100ms)) return false;
        if (Has(shown, "| Disconnect |")) return true;
        xtest.Press(x, XK_Escape);
        rig::WaitUntil([&] { return PopupMenu(x).window == 0; }, 10s, 100ms);
        menu = {};
        return false;
      },
      90s, 1s))
      << "last menu: " << shown << "\n" << app.Log();
  usleep(300 * 1000);
  const QString shot = QStringLiteral(TBQ_BINARY_DIR "/test-artifacts/app_shell_tray_menu.png");
  EXPECT_TRUE(SaveScreen(x, shot));

  // Quit, the menu's last entry.
  xtest.Click(x, QPoint(menu.rect.center().x(), menu.rect.bottom() - 10), 1);
  ASSERT_TRUE(rig::WaitUntil([&] { return !app.Running(); }, 20s)) << logs();
  EXPECT_EQ(app.Stop(), 0) << app.Log();
  EXPECT_TRUE(Has(Slurp(debugLog), "disconnect done")) << Slurp(debugLog);
  EXPECT_FALSE(client.Sh("ip link show DravikSSL").ok());
  EXPECT_EQ(client.ShOk("ip -4 route show table main"), routesBefore);
  EXPECT_EQ(Slurp(resolvPath), resolvBefore);
  const std::string all = logs();
  EXPECT_FALSE(Has(all, kPassword)) << "the password was logged";
  EXPECT_TRUE(Has(Slurp(debugLog), "argv=[larkspan://import?zu_url=***&username=***&password=***, --auto-connect]"))
      << Slurp(debugLog);
}

TEST_F(AppShellE2E, ALinkConnectsAFullWireGuardTunnelAndTheDesktopsEndGivesEverythingBack) {
  rig::AppGatewayOptions opt;
  opt.wireguard = true;
  rig::AppGateway road("appshellwg", kPassword, "Tobrelquin Service Test CA", opt);
  const rig::Netns& client = road.client;

  rig::TempDir dir("appshellwg");
  const std::string routesBefore = client.ShOk("ip -4 route show table main");
  const std::string resolvPath = client.EtcDir() + "/resolv.conf";
  const std::string resolvBefore = Slurp(resolvPath);
  const Client started = Start(road, dir, R"("split_routing_enabled": false)");
  rig::Peer& app = *started.app;

  ASSERT_TRUE(rig::WaitUntil(
      [&] { return Has(Slurp(started.debugLog()), "connect: after applyDefaultRoute") || !app.Running(); },
      40s, 200ms))
      << started.logs();
  ASSERT_TRUE(app.Running()) << "ended with " << app.Stop() << "\n" << started.logs();
  EXPECT_GT(road.dns.QueriesFor(build_config::kProbeHost), 0);
  // Everything goes through the node: an address no route names, and the node's own.
  const std::string elsewhere = client.ShOk("ip -4 route get 192.0.2.99");
  EXPECT_TRUE(Has(elsewhere, "dev DravikVPN")) << elsewhere;
  EXPECT_TRUE(client.Sh("ping -c1 -W2 " + road.wg->node_address()).ok());
  EXPECT_GT(road.wg->LastHandshake(), 0);

  // As a desktop ends a program (log-out, shut-down): SIGTERM to it alone.
  ASSERT_EQ(kill(app.pid(), SIGTERM), 0);
  ASSERT_TRUE(rig::WaitUntil([&] { return !app.Running(); }, 20s)) << started.logs();
  EXPECT_EQ(app.Stop(), 0) << app.Log();
  EXPECT_FALSE(client.Sh("ip link show DravikVPN").ok());
  EXPECT_EQ(client.ShOk("ip -4 route show table main"), routesBefore);
  EXPECT_EQ(Slurp(resolvPath), resolvBefore);
  EXPECT_FALSE(Has(started.logs(), kPassword)) << "the password was logged";
  EXPECT_FALSE(Has(started.logs(), road.wg->client_priv())) << "the key was logged";
}

// The network's resolver does not know the probe's host (NXDOMAIN): the connect ends at the probe
// with its text, before the network configuration and before any adapter.
TEST(AppShellProbeE2E, AProbeHostTheNetworkDoesNotKnowIsNetworkUnavailableBeforeAnyAdapter) {
  TBQ_REQUIRE_ROOT();
  rig::AppGatewayOptions opt;
  opt.unknown_names = {build_config::kProbeHost};
  rig::AppGateway road("appshellnx", kPassword, "Tobrelquin Service Test CA", opt);
  ApiFixtureServer* api = road.api.get();
  rig::InNetnsOptions limit;
  limit.limit = 60s;
  ASSERT_TRUE(rig::InNetns(road.client, [&] {
    const std::string routesBefore = rig::Run({"ip", "-4", "route", "show", "table", "main"}).output;
    rig::InProcessHost host;
    rig::InProcessApp app(&host.messenger);
    AppController& c = *app.c;
    RunTask(c.login(api->baseUrl(), kPassword, QString::fromStdString(road.gw.options().user)), 30000);
    ASSERT_TRUE(c.loggedIn()) << c.errorMessage().value_or("").toStdString();
    RunTask(c.connect(), 30000);
    const QString text = c._s()[u"err_network_unavailable"];
    EXPECT_EQ(c.errorMessage(), text);
    EXPECT_EQ(c.status(), VpnStatus::disconnected);
    EXPECT_FALSE(c.isBusy());
    EXPECT_TRUE(c.sessionLog().lines().join('\n').contains(QStringLiteral("连接失败: ") + text));
    EXPECT_EQ(if_nametoindex("DravikSSL"), 0u);
    EXPECT_EQ(rig::Run({"ip", "-4", "route", "show", "table", "main"}).output, routesBefore);
    app.End();
    host.plugin.reset();
  }, limit));
  EXPECT_GT(road.dns.QueriesFor(build_config::kProbeHost), 0);
  // The connect asked neither the service for its network configuration (the sign-in's own
  // request is the one there) nor the gateway for its login.
  EXPECT_EQ(api->requestsTo("GET", "/api/v1/vpn/network-config").size(), 1u);
  EXPECT_EQ(road.gw.Counters().tcp_packets, 0u);
}

}  // namespace
