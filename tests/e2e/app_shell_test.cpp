// The real client on a real desktop: Xvfb with a tray host (trayer), the product executable
// with its app started in the client namespace with a "larkspan" link and "--auto-connect",
// its preferences seeded in its own config folder. It signs in to the fixture service in the
// gateway namespace by the link, connects to ocserv by itself, its tray menu offers Disconnect,
// and Quit from that menu ends it through the host's teardown: routes and resolv.conf are as
// they were, and the password is in no log. Writes test-artifacts/app_shell_tray_menu.png.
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

#include "rig/app_gateway.h"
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

TEST(AppShellE2E, ALinkAndTheSwitchSignInAndConnectAndTheTraysQuitGivesEverythingBack) {
  TBQ_REQUIRE_ROOT();
  if (access("/usr/bin/Xvfb", X_OK) != 0 || access("/usr/bin/trayer", X_OK) != 0)
    GTEST_SKIP() << "needs Xvfb and trayer";
  XTest xtest;
  ASSERT_TRUE(xtest.ok()) << "libXtst.so.6 missing";

  // The desktop: Xvfb tells its display number on fd 3, then trayer docks icons at the top right.
  int displayPipe[2];
  ASSERT_EQ(pipe(displayPipe), 0);
  Child xvfb({"Xvfb", "-displayfd", "3", "-screen", "0",
              std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24", "-nolisten", "tcp"},
             {}, displayPipe[1]);
  close(displayPipe[1]);
  ASSERT_TRUE(xvfb.started());
  std::string number;
  pollfd pfd{displayPipe[0], POLLIN, 0};
  char c;
  while (poll(&pfd, 1, 10000) > 0 && read(displayPipe[0], &c, 1) == 1 && c != '\n') number += c;
  close(displayPipe[0]);
  ASSERT_FALSE(number.empty()) << "Xvfb gave no display";
  const std::string display = ":" + number;
  Display* x = XOpenDisplay(display.c_str());
  ASSERT_NE(x, nullptr);
  XSetErrorHandler(IgnoreXError);
  std::unique_ptr<Display, int (*)(Display*)> closeX(x, XCloseDisplay);
  Child trayer({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32"},
               {"DISPLAY=" + display});
  const Atom trayAtom = XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False);
  ASSERT_TRUE(rig::WaitUntil([&] { return XGetSelectionOwner(x, trayAtom) != None; }, 10s));

  // The networks: the client reaches the gateway namespace, where ocserv and the service run.
  rig::AppGateway road("appshell", kPassword, "Tobrelquin Service Test CA");
  const rig::Netns& client = road.client;
  ApiFixtureServer* api = road.api.get();

  // The client: a copy of the executable beside its data, its own home and config folder.
  rig::TempDir dir("appshell");
  const fs::path root(dir.path());
  fs::create_directories(root / "data");
  fs::copy(TBQ_BINARY_DIR "/data/assets", root / "data/assets", fs::copy_options::recursive);
  fs::copy_file(TBQ_PRODUCT_HOST, root / "tobrelquin");
  fs::copy_file(TBQ_PRODUCT_APP, root / "data/app.so");
  fs::create_directories(root / "runtime");
  fs::permissions(root / "runtime", fs::perms::owner_all);
  fs::create_directories(root / "config/Tobrelquin/Tobrelquin");
  rig::WriteFile((root / "config/Tobrelquin/Tobrelquin/preferences.json").string(),
                 R"({"tutorial_seen": true, "external_control_prompted": true,)"
                 R"( "external_control_enabled": true, "app_locale": "en"})");

  const std::string routesBefore = client.ShOk("ip -4 route show table main");
  const std::string resolvPath = client.EtcDir() + "/resolv.conf";
  const std::string resolvBefore = Slurp(resolvPath);
  const std::string zuUrl = api->baseUrl().toStdString();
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
  rig::Peer app(client, {(root / "tobrelquin").string(), linkArg, "--auto-connect"}, run);
  const std::string debugLog = (root / "app_debug.log").string();
  const auto logs = [&] { return app.Log() + Slurp(debugLog) + Slurp((root / "vpn_debug.log").string()); };

  // Signed in by the link, connected by the switch.
  ASSERT_TRUE(rig::WaitUntil([&] { return Has(Slurp(debugLog), "connect: after applyNetworkConfig") || !app.Running(); },
                             40s, 200ms))
      << logs();
  ASSERT_TRUE(app.Running()) << "ended with " << app.Stop() << "\n" << logs();
  EXPECT_EQ(api->requestsTo("POST", "/api/v1/auth/login").size(), 1u);
  EXPECT_TRUE(Has(Slurp(debugLog), "auto-connect calling connect() attempt=0")) << Slurp(debugLog);
  EXPECT_TRUE(client.Sh("ip link show DravikSSL").ok());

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

}  // namespace
