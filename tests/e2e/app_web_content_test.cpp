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

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "platform/process/web_account.h"
#include "rig/desktop/elevated_client.h"
#include "rig/rig.h"
#include "rig/xvfb.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using fixtures::FixtureAnswer;

constexpr const char* kPassword = "Wc4-e2e-Pw7";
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
  return rig::SaveScreen(display, {kScreenWidth, kScreenHeight}, path, kPageColour).coloured;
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
    rig::ElevatedClientOptions run;
    run.logPath = rig::LogDir() + "/app_web_content_" + s.name + ".log";
    run.forUser = s.forUser;
    run.launcher = s.launcher;
    return rig::StartElevatedClient(road, dir.path(), xvfb_.display(), kPassword, run);
  }

  platform::process::WebAccount web_;
  rig::Xvfb xvfb_{kScreenWidth, kScreenHeight, "app_web_content_xvfb.log"};
};

TEST_F(AppWebContentE2E, TheServicePageRunsAsTheWebAccountOrNotAtAll) {
  rig::AppGateway road("webc", kPassword, "Tobrelquin Service Test CA");
  fixtures::ApiFixtureServer& api = *road.api;
  rig::ServeServicePage(road, kServicePage);
  api.always("GET", "/page-ran", FixtureAnswer::text(204, ""));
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
    // The client's machine: root's home is the test folder of the moment (its NSS database).
    road.client.WriteEtcFile("passwd", rig::PasswdWithRootHome(dir.path(), s.ownAccount));
    const rig::CmdResult accounts = road.client.Sh("getent passwd root tobrelquin-web");
    ASSERT_TRUE(Has(accounts.output, "root:x:0:0:root:" + dir.path() + ":/bin/bash\n"));
    ASSERT_EQ(Has(accounts.output, "tobrelquin-web:"), s.ownAccount) << accounts.output;
    const std::string uid = std::to_string(web_.uid), gid = std::to_string(web_.gid);
    const std::string refusal = s.launcher ? s.refusal : dir.path() + s.refusal;
    api.clearRequests();
    auto app = Run(s, road, dir);
    const auto logs = [&] { return rig::ElevatedClientLogs(*app, dir.path()); };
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
