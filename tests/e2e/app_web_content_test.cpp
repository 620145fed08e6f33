// The real client as root on a desktop of the test's own (Xvfb): started for a desktop account
// (PKEXEC_UID, as pkexec starts it) and from a root shell (no marker), signed in to the service
// fixture by a "larkspan" link, its connect screen shows the service's page, whose script runs
// (the fixture records the request it makes), and every QtWebEngineProcess descended from the
// client runs as the web account: in every uid and gid, with no supplementary group and no
// capability. A copy without the web launcher beside it, and one on a machine without the web
// account (the launcher itself then refuses to run), show the page's load-error card with the
// reason and start no web engine process at all. The client's namespace is a machine of its own:
// root's home there is the test folder, whose NSS database (the engine's trust store, not
// /etc/ssl) trusts the service's CA. Writes test-artifacts/web_content_NAME.png for each start.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "nss_trust.h"
#include "platform/process/web_account.h"
#include "rig/app_gateway.h"
#include "rig/rig.h"
#include "rig/xvfb.h"

// Last: Xlib defines Bool, Status and None as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using fixtures::FixtureAnswer;

constexpr const char* kPassword = "Wc4-e2e-Pw7";
constexpr uid_t kDesktopUser = 65534;  // nobody: an account of the machine that is not the web's
constexpr int kScreenWidth = 1320, kScreenHeight = 760;
// The service page's background, looked for in the screenshots.
constexpr QRgb kPageColour = 0xff1f8a5b;
const QByteArray kServicePage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Fixture service</title></head>"
    "<body style=\"margin:0;background:#1f8a5b;color:#fff;font:22px sans-serif\">"
    "<h1 id=\"t\" style=\"margin:0;padding:24px\">Fixture service page</h1>"
    "<script>document.getElementById('t').textContent = 'Fixture service page: its script ran';"
    "fetch('/page-ran');</script></body></html>";

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The whole screen, saved to `path`; how many of its pixels have the service page's colour.
int SaveScreen(const std::string& display, const QString& path) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return -1;
  XImage* shot =
      XGetImage(d, DefaultRootWindow(d), 0, 0, kScreenWidth, kScreenHeight, AllPlanes, ZPixmap);
  int coloured = -1;
  if (shot) {
    QImage image(kScreenWidth, kScreenHeight, QImage::Format_RGB32);
    coloured = 0;
    for (int y = 0; y < kScreenHeight; ++y) {
      for (int x = 0; x < kScreenWidth; ++x) {
        const QRgb pixel = 0xff000000u | static_cast<QRgb>(XGetPixel(shot, x, y));
        image.setPixel(x, y, pixel);
        coloured += pixel == kPageColour;
      }
    }
    XDestroyImage(shot);
    QDir().mkpath(QFileInfo(path).path());
    if (!image.save(path)) coloured = -1;
  }
  XCloseDisplay(d);
  return coloured;
}

// The fields of /proc/PID/status; empty once the process is gone.
std::map<std::string, std::string> ProcStatus(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::map<std::string, std::string> out;
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    out[line.substr(0, colon)] = value;
  }
  return out;
}

pid_t ParentOf(pid_t pid) {
  std::string stat = rig::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may hold spaces; the state and the parent follow the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// Every process below `top` whose program is the engine's QtWebEngineProcess (the launcher's
// exec keeps the pid but changes the program).
std::vector<pid_t> EngineProcesses(pid_t top) {
  std::map<pid_t, pid_t> parents;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* e = readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid > 0) parents[pid] = ParentOf(pid);
    }
    closedir(proc);
  }
  std::vector<pid_t> out;
  for (const auto& [pid, parent] : parents) {
    bool below = false;
    for (pid_t p = parent; p > 1 && !below; p = parents.count(p) ? parents[p] : 0) below = p == top;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (below && !ec && exe.filename() == "QtWebEngineProcess") out.push_back(pid);
  }
  return out;
}

struct Start {
  const char* name;
  bool forUser;   // PKEXEC_UID of the desktop account, as pkexec starts it; else a root shell
  bool launcher;  // the web launcher beside the copy
  bool ownAccount = true;  // the machine has tobrelquin-web
  // The card's reason when no web view may be made; the page runs when empty.
  std::string refusal = {};
};

class AppWebContentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    TBQ_REQUIRE_ROOT();
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb";
    const auto account = platform::process::FindWebAccount();
    ASSERT_TRUE(account && account->name == platform::process::kWebAccountName)
        << "no account " << platform::process::kWebAccountName << " (scripts/setup makes it)";
    web_ = *account;
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb gave no display";
  }

  // A copy of the client in `dir`, root's home there, signed in by its link; runs until the
  // returned peer ends.
  std::unique_ptr<rig::Peer> Run(const Start& s, const rig::AppGateway& road,
                                 const rig::TempDir& dir) {
    const fs::path root(dir.path());
    fs::create_directories(root / "data");
    fs::copy(TBQ_BINARY_DIR "/data/assets", root / "data/assets", fs::copy_options::recursive);
    fs::copy_file(TBQ_PRODUCT_HOST, root / "tobrelquin");
    if (s.launcher) {
      fs::copy_file(TBQ_BINARY_DIR "/tobrelquin-webproc", root / "tobrelquin-webproc");
    }
    fs::copy_file(TBQ_PRODUCT_APP, root / "data/app.so");
    fs::create_directories(root / "runtime");
    fs::permissions(root / "runtime", fs::perms::owner_all);
    fs::create_directories(root / ".config/Tobrelquin/Tobrelquin");
    rig::WriteFile((root / ".config/Tobrelquin/Tobrelquin/preferences.json").string(),
                   R"({"tutorial_seen": true, "external_control_prompted": true,)"
                   R"( "external_control_enabled": true, "app_locale": "en"})");
    std::string whyNot;
    EXPECT_TRUE(TrustCaInHome(road.service_ca.certPem(), dir.path(), &whyNot)) << whyNot;

    const std::string link =
        "larkspan://import?zu_url=" +
        QUrl::toPercentEncoding(road.api->baseUrl()).toStdString() +
        "&username=" + road.gw.options().user + "&password=" + kPassword;
    rig::PeerOptions run;
    run.log_path = rig::LogDir() + "/app_web_content_" + s.name + ".log";
    run.cwd = dir.path();
    // What a desktop gives; HOME and the XDG folders are what root's home makes them.
    run.env = {"DISPLAY=" + xvfb_.display(), "QT_QPA_PLATFORM=xcb", "HOME=" + dir.path(),
               "XDG_CONFIG_HOME=" + dir.path() + "/.config",
               "XDG_DATA_HOME=" + dir.path() + "/.local/share",
               "XDG_CACHE_HOME=" + dir.path() + "/.cache",
               "XDG_RUNTIME_DIR=" + dir.path() + "/runtime", "DBUS_SESSION_BUS_ADDRESS=disabled:",
               "XAUTHORITY=/nonexistent"};
    if (s.forUser) run.env.push_back("PKEXEC_UID=" + std::to_string(kDesktopUser));
    return std::make_unique<rig::Peer>(
        road.client, std::vector<std::string>{(root / "tobrelquin").string(), link}, run);
  }

  platform::process::WebAccount web_;
  rig::Xvfb xvfb_{kScreenWidth, kScreenHeight, "app_web_content_xvfb.log"};
};

TEST_F(AppWebContentE2E, TheServicePageRunsAsTheWebAccountOrNotAtAll) {
  rig::AppGateway road("webc", kPassword, "Tobrelquin Service Test CA");
  fixtures::ApiFixtureServer& api = *road.api;
  auto info = road.service.info();
  info["service_url"] = (api.baseUrl() + "/service-page").toStdString();
  api.always("GET", "/api/v1/zu/info", FixtureAnswer::json(info));
  api.always("GET", "/service-page",
             FixtureAnswer::text(200, kServicePage, "text/html; charset=utf-8"));
  api.always("GET", "/page-ran", FixtureAnswer::text(204, ""));
  // The client's machine: root's home is the test folder of the moment (its NSS database).
  const auto passwdFor = [](const std::string& home, bool ownAccount) {
    std::istringstream lines(rig::ReadFile("/etc/passwd"));
    std::string out;
    for (std::string line; std::getline(lines, line);) {
      if (!ownAccount && line.rfind("tobrelquin-web:", 0) == 0) continue;
      out += line.rfind("root:", 0) == 0 ? "root:x:0:0:root:" + home + ":/bin/bash" : line;
      out += "\n";
    }
    return out;
  };
  const std::string missingAccount =
      "the account tobrelquin-web is missing; scripts/setup (or packaging/create-web-account) "
      "creates it";
  const Start starts[] = {{"for_user", true, true},
                          {"root_shell", false, true},
                          {"no_launcher", true, false, true, "/tobrelquin-webproc: missing"},
                          {"no_web_account", false, true, false, missingAccount}};
  for (const Start& s : starts) {
    SCOPED_TRACE(s.name);
    rig::TempDir dir("webc");
    road.client.WriteEtcFile("passwd", passwdFor(dir.path(), s.ownAccount));
    const rig::CmdResult accounts = road.client.Sh("getent passwd root tobrelquin-web");
    ASSERT_TRUE(Has(accounts.output, "root:x:0:0:root:" + dir.path() + ":/bin/bash\n"));
    ASSERT_EQ(Has(accounts.output, "tobrelquin-web:"), s.ownAccount) << accounts.output;
    const std::string uid = std::to_string(web_.uid), gid = std::to_string(web_.gid);
    const std::string refusal = s.launcher ? s.refusal : dir.path() + s.refusal;
    api.clearRequests();
    auto app = Run(s, road, dir);
    const auto logs = [&] {
      return app->Log() + rig::ReadFile(dir.path() + "/vpn_debug.log") +
             rig::ReadFile(dir.path() + "/app_debug.log");
    };
    const QString shot =
        QString::fromStdString(TBQ_BINARY_DIR "/test-artifacts/web_content_" +
                               std::string(s.name) + ".png");

    if (!s.refusal.empty()) {
      // The service page's card says why (the app logs the text it shows); the engine never
      // started.
      const std::string card = "webview service: web content cannot run unprivileged: " + refusal;
      ASSERT_TRUE(rig::WaitUntil([&] { return Has(app->Log(), card) || !app->Running(); }, 40s,
                                 200ms))
          << logs();
      ASSERT_TRUE(app->Running()) << logs();
      EXPECT_TRUE(Has(rig::ReadFile(dir.path() + "/vpn_debug.log"),
                      "Host: web content cannot run unprivileged: " + refusal +
                          "; no web view is made"))
          << logs();
      if (!s.ownAccount) {
        // Nor does the launcher, whoever starts it, take another account.
        const rig::CmdResult launcher =
            road.client.Sh(dir.path() + "/tobrelquin-webproc --type=zygote");
        EXPECT_EQ(launcher.exit_code, 126) << launcher.output;
        EXPECT_EQ(launcher.output, "tobrelquin-webproc: " + missingAccount + "\n");
      }
      usleep(1500 * 1000);
      EXPECT_EQ(SaveScreen(xvfb_.display(), shot), 0) << "the service page shows";
      EXPECT_TRUE(EngineProcesses(app->pid()).empty());
      EXPECT_TRUE(api.requestsTo("GET", "/service-page").empty());
      app->Stop();
      continue;
    }

    ASSERT_TRUE(rig::WaitUntil(
        [&] { return !api.requestsTo("GET", "/page-ran").empty() || !app->Running(); }, 60s,
        200ms))
        << logs();
    ASSERT_TRUE(app->Running()) << logs();
    EXPECT_TRUE(Has(rig::ReadFile(dir.path() + "/vpn_debug.log"),
                    "Host: web content runs through " + dir.path() + "/tobrelquin-webproc"))
        << logs();
    const std::vector<pid_t> engine = EngineProcesses(app->pid());
    EXPECT_FALSE(engine.empty()) << "no QtWebEngineProcess below the client";
    for (pid_t pid : engine) {
      const auto st = ProcStatus(pid);
      if (st.empty()) continue;  // ended meanwhile
      EXPECT_EQ(st.at("Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid) << pid;
      EXPECT_EQ(st.at("Gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid) << pid;
      EXPECT_EQ(st.at("Groups"), "") << pid;
      EXPECT_EQ(st.at("CapEff"), "0000000000000000") << pid;
      EXPECT_EQ(st.at("CapPrm"), "0000000000000000") << pid;
    }
    // The page as the window shows it, once it has been drawn.
    int coloured = 0;
    rig::WaitUntil([&] { return (coloured = SaveScreen(xvfb_.display(), shot)) > 5000; }, 15s,
                   500ms);
    EXPECT_GT(coloured, 5000) << "the service page is not on the screen";
    app->Stop();
  }
  road.client.RemoveEtcFile("passwd");
}

}  // namespace
