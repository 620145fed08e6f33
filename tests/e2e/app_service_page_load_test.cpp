// The service page of the real client as pkexec leaves it, on a desktop of the test's own, when
// its load does not go through at once. The page comes from a listener of the service's that
// nothing else of the app uses, so the test can hold its connections alone (nft in the client's
// namespace drops their SYNs). While the page's first connection is held, an address comes up
// in the client's namespace: the engine gives that load up (net::ERR_NETWORK_CHANGED) and the
// page is loaded again, so it shows, whether its address has a path or is an origin alone (which
// the engine reports with a "/" of its own); the app's debug log says it was loaded again and has
// no failure. A page whose server refuses the connection leaves exactly one line in the app's
// debug log with the engine's reason. Writes test-artifacts/service_page_load_NAME.png.
#include <unistd.h>

#include <QUrl>
#include <regex>
#include <string>
#include <thread>

#include "platform/process/web_account.h"
#include "rig/desktop/elevated_client.h"
#include "rig/rig.h"
#include "rig/xvfb.h"

namespace {

using namespace std::chrono_literals;
using fixtures::FixtureAnswer;

constexpr const char* kPassword = "Wc4-e2e-Pw7";
constexpr QRgb kPageColour = 0xff2f7d6b;
const QByteArray kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Held page</title></head>"
    "<body style=\"margin:0;background:#2f7d6b;color:#fff;font:22px sans-serif\">"
    "<h1 style=\"margin:0;padding:24px\">The page came through</h1>"
    "<script>fetch('/page-ran');</script></body></html>";
constexpr const char* kHoldTable = "tbqhold";

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class AppServicePageLoadE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    TBQ_REQUIRE_ROOT();
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb";
    ASSERT_TRUE(platform::process::FindWebAccount())
        << "no account " << platform::process::kWebAccountName << " (scripts/setup makes it)";
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb gave no display";
  }

  // The service's page at `address`; the client signed in as pkexec starts it.
  std::unique_ptr<rig::Peer> Start(rig::AppGateway& road, const QString& address,
                                   const std::string& name) {
    auto info = road.service.info();
    info["service_url"] = address.toStdString();
    road.api->always("GET", "/api/v1/zu/info", FixtureAnswer::json(info));
    road.client.WriteEtcFile("passwd", rig::PasswdWithRootHome(home_.path()));
    rig::ElevatedClientOptions run;
    run.logPath = rig::LogDir() + "/service_page_load_" + name + ".log";
    return rig::StartElevatedClient(road, home_.path(), xvfb_.display(), kPassword, run);
  }

  std::string AppLog() const { return rig::ReadFile(home_.path() + "/app_debug.log"); }

  rig::Screenshot Shoot(const std::string& name) const {
    return rig::SaveScreen(
        xvfb_.display(), {1320, 760},
        QString::fromStdString(TBQ_BINARY_DIR "/test-artifacts/service_page_load_" + name + ".png"),
        kPageColour);
  }

  rig::Xvfb xvfb_{1320, 760, "service_page_load_xvfb.log"};
  rig::TempDir home_{"pageload"};
};

// Where the service's page is on its listener.
struct PagePath {
  const char* name;
  const char* path;  // empty: the service_url is an origin alone
};

class AppServicePageHeldE2E : public AppServicePageLoadE2E,
                              public ::testing::WithParamInterface<PagePath> {};

TEST_P(AppServicePageHeldE2E, APageTheNetworkChangesUnderWhileItConnectsLoadsAllTheSame) {
  const PagePath where = GetParam();
  const std::string name = std::string("held_") + where.name;
  rig::AppGatewayOptions opt;
  opt.listeners = 2;
  rig::AppGateway road("pageheld", kPassword, "Tobrelquin Service Test CA", opt);
  fixtures::ApiFixtureServer& api = *road.api;
  api.alwaysOn(1, "GET", *where.path ? where.path : "/",
               FixtureAnswer::text(200, kPage, "text/html; charset=utf-8"));
  api.alwaysOn(1, "GET", "/page-ran", FixtureAnswer::text(204, ""));
  const std::string port = std::to_string(QUrl(api.baseUrl(1)).port());
  road.client.ShOk(std::string("nft add table inet ") + kHoldTable + " && nft add chain inet " +
                   kHoldTable + " out '{ type filter hook output priority 0; }' && " +
                   "nft add rule inet " + kHoldTable + " out tcp dport " + port +
                   " tcp flags syn counter drop");
  const auto held = [&] {
    const std::string out =
        road.client.Sh(std::string("nft list chain inet ") + kHoldTable + " out").output;
    std::smatch m;
    static const std::regex packets("packets ([0-9]+)");
    return std::regex_search(out, m, packets) && std::stoi(m[1]) > 0;
  };

  auto app = Start(road, api.baseUrl(1) + where.path, name);
  const auto logs = [&] { return rig::ElevatedClientLogs(*app, home_.path()); };
  ASSERT_TRUE(rig::WaitUntil([&] { return held() || !app->Running(); }, 60s, 100ms)) << logs();
  ASSERT_TRUE(app->Running()) << logs();
  // The engine is connecting to the page: the machine's network changes under it.
  road.client.AddLoAddress("198.19.213.1/32");
  std::this_thread::sleep_for(300ms);
  road.client.ShOk(std::string("nft delete table inet ") + kHoldTable);

  ASSERT_TRUE(rig::WaitUntil(
      [&] { return !api.requestsTo("GET", "/page-ran").empty() || !app->Running(); }, 30s,
      200ms))
      << "the page never loaded\n"
      << logs();
  // What shows that the engine did give the held load up, and not only that the page came.
  const std::string again = "webview: load again after network change urlHost=" +
                            QUrl(api.baseUrl(1)).host().toStdString();
  EXPECT_GE(Count(AppLog(), again), 1) << AppLog();
  EXPECT_LE(Count(AppLog(), again), 3) << AppLog();
  EXPECT_FALSE(Has(AppLog(), "load failed")) << AppLog();
  rig::Screenshot shot;
  rig::WaitUntil([&] { return (shot = Shoot(name)).coloured > 5000; }, 15s, 500ms);
  EXPECT_GT(shot.coloured, 5000) << "the page is not on the screen";
  app->Stop();
  road.client.RemoveEtcFile("passwd");
}

INSTANTIATE_TEST_SUITE_P(Addresses, AppServicePageHeldE2E,
                         ::testing::Values(PagePath{"path", "/service-page"},
                                           PagePath{"origin", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppServicePageLoadE2E, APageThatCannotLoadLeavesOneLineWithTheEnginesReason) {
  rig::AppGateway road("pagegone", kPassword, "Tobrelquin Service Test CA");
  // Nothing listens there: the gateway refuses the connection.
  const QString address = "https://" + QString::fromStdString(road.link.addr_b) + ":8450/page";
  auto app = Start(road, address, "refused");
  const std::string line = "webview: load failed urlHost=" + road.link.addr_b +
                           " error=net::ERR_CONNECTION_REFUSED (connection error -102)";
  ASSERT_TRUE(rig::WaitUntil([&] { return Has(AppLog(), line) || !app->Running(); }, 60s, 200ms))
      << rig::ElevatedClientLogs(*app, home_.path());
  // Time for the engine's error page to load after it, which is no second failure.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Count(AppLog(), "load failed"), 1) << AppLog();
  EXPECT_TRUE(app->Running());
  Shoot("refused");
  app->Stop();
  road.client.RemoveEtcFile("passwd");
}

}  // namespace
