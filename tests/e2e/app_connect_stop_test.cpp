// A connect held at the SSL gateway's web login, then a switch to another service, a removal of
// the active service or a disconnect, on real services and the host's real plugin in the
// client namespace. Service A is a fixture of its own in the gateway namespace whose gateway
// holds its logon page; service B is the road's service (its node the road's ocserv). Once the
// page is let go, A's login ends with a usable cookie, yet the host is never asked to connect:
// no tunnel request reaches A's gateway, no adapter comes up, and nothing of B reaches A.
#include <net/if.h>

#include <QObject>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "app/core/services/platform_vpn_service.h"
#include "app/core/services/preferences_store.h"
#include "app/core/services/secure_store.h"
#include "app/core/state/app_controller.h"
#include "app/core/state/app_dependencies.h"
#include "rig/app_gateway.h"
#include "rig/in_process_host.h"
#include "rig/rig.h"
#include "tests/app_testing/fake_keyring.h"
#include "tests/app_testing/run_task.h"
#include "tests/fixtures/api_fixture_netns.h"
#include "tests/fixtures/task_outcome.h"

namespace {

using namespace std::chrono_literals;
using fixtures::ApiFixtureServer;
using fixtures::FixtureAnswer;
using fixtures::FixtureService;

constexpr const char* kPasswordB = "Rd7-e2e-Pw3";  // the road's service and ocserv
const QString kUserA = QStringLiteral("alice-a");
const QString kPasswordA = QStringLiteral("Pw-A-e2e-9");
constexpr int kGateway = 1;  // A's listener that plays its SSL gateway
const QString kLogon = QStringLiteral("/+CSCOE+/logon.html");
const QString kPost = QStringLiteral("/+webvpn+/index.html");

enum class Stop { switchToB, removeA, disconnect };
struct Case {
  const char* name;
  Stop stop;
};

bool Until(const std::function<bool()>& cond, int ms) { return QTest::qWaitFor(cond, ms); }

rig::AppGateway& Road() {
  static rig::AppGateway road("appstop", kPasswordB, "Tobrelquin Stop Test CA");
  return road;
}

// Inside the client namespace: service A, the host's plugin and the controller, signed in to
// B and then to A; A's connect is held at its gateway's logon page and stopped.
void ConnectHeldThenStopped(rig::AppGateway& road, Stop stop) {
  const std::string userB = road.gw.options().user;
  // Service A: its API on listener 0, its gateway on listener 1, both over the road's CA.
  ApiFixtureServer::Options o;
  o.address = road.link.addr_b;
  o.listeners = 2;
  o.ca = &road.service_ca;
  std::unique_ptr<ApiFixtureServer> a = fixtures::ApiFixtureServerIn(road.gwns.name(), o);
  FixtureService serviceA;
  serviceA.name = "Service A";
  serviceA.token = "token-A";
  serviceA.nodes = FixtureService::Json::array(
      {FixtureService::node(1, "https://" + QString::fromStdString(o.address), a->port(kGateway))});
  serviceA.serve(*a);
  a->queue("GET", kLogon,
           {FixtureAnswer::text(200,
                                "<html><form method=\"post\" action=\"" + kPost.toUtf8() +
                                    "\"><input name=\"username\"><input type=\"password\" "
                                    "name=\"password\"></form></html>",
                                "text/html")
                .untilReleased()},
           kGateway);
  a->always("POST", kPost,
            FixtureAnswer::text(200, "<html>welcome</html>", "text/html")
                .withHeader("Set-Cookie", "webvpn=A-session-cookie; path=/; secure"));

  rig::InProcessHost host;
  QTemporaryDir tmp;
  const QString folder = tmp.path() + "/Tobrelquin/Tobrelquin";
  auto prefs = std::make_shared<PreferencesStore>(folder);
  auto secure = std::make_shared<SecureStore>(
      SecureStore::Deps{folder, std::make_shared<FakeKeyring>(false), nullptr});
  AppDependencies::Deps d;
  d.messenger = &host.messenger;
  d.preferences = prefs;
  d.secureStore = secure;
  d.appDebugLogPath = tmp.filePath("app_debug.log");
  std::unique_ptr<AppDependencies> deps = RunTask(AppDependencies::build(d), 20000);
  AppController::Deps cd;
  cd.preferences = prefs;
  cd.secureStore = secure;
  cd.appDebugLogPath = tmp.filePath("app_debug.log");
  cd.vpnDebugLogPath = tmp.filePath("vpn_debug.log");
  cd.routeTableCacheFolder = tmp.filePath("routes");
  auto c = std::make_unique<AppController>(*deps->repository, *deps->vpn, cd);

  const QString baseB = road.api->baseUrl(), baseA = a->baseUrl(0);
  RunTask(c->login(baseB, kPasswordB, QString::fromStdString(userB)), 30000);
  RunTask(c->login(baseA, kPasswordA, kUserA), 30000);
  ASSERT_TRUE(c->loggedIn() && c->portalUrl() == baseA) << c->errorMessage().value_or("").toStdString();
  QString idA, idB;
  for (const ServiceEntry& e : c->services()) (e.zuUrl == baseA ? idA : idB) = e.id;

  fixtures::StartedTask<void> flow(c->connect());
  ASSERT_TRUE(Until([&] { return a->heldCount() == 1; }, 20000)) << "A's logon page was not asked for";
  switch (stop) {
    case Stop::switchToB: RunTask(c->switchService(idB), 30000); break;
    case Stop::removeA: RunTask(c->removeService(idA), 30000); break;
    case Stop::disconnect: RunTask(c->disconnect(), 10000); break;
  }
  a->release();
  EXPECT_TRUE(flow.finish(10000));
  // A's login goes on to its end with A's own credentials; the host must still not be asked.
  EXPECT_TRUE(Until([&] { return !a->requestsTo("POST", kPost).empty(); }, 10000));
  bool adapter = false;
  Until([&] {
    adapter = adapter || if_nametoindex("DravikSSL") != 0;
    return false;
  }, 1500);

  EXPECT_FALSE(adapter) << "an adapter came up";
  for (const fixtures::FixtureRequest& r : a->requests()) {
    QByteArray seen = r.body;
    for (const auto& [name, value] : r.headers) seen += name + ": " + value + "\n";
    EXPECT_FALSE(seen.contains(QByteArray(kPasswordB))) << r.method.toStdString() << " " << r.path.toStdString();
    EXPECT_FALSE(seen.contains(QByteArray::fromStdString(userB))) << r.method.toStdString() << " " << r.path.toStdString();
    EXPECT_NE(r.method, "CONNECT") << "the host's tunnel went to A's gateway";
  }
  EXPECT_FALSE(c->isBusy());
  EXPECT_EQ(c->status(), VpnStatus::disconnected);
  if (stop == Stop::disconnect) {
    EXPECT_EQ(c->errorMessage(), c->_s()[u"err_connect_failed"] + ": CONNECT_FAILED: cancelled");
    EXPECT_EQ(c->portalUrl(), baseA);
    EXPECT_TRUE(c->loggedIn());
  } else {
    EXPECT_FALSE(c->errorMessage()) << c->errorMessage()->toStdString();
    EXPECT_EQ(c->portalUrl(), baseB);
    EXPECT_EQ(c->accessToken(), road.service.token);
    ASSERT_TRUE(c->activeService());
    EXPECT_EQ(c->activeService()->id, idB);
  }

  c->dispose();
  deps->dispose();
  c.reset();
  deps.reset();
  host.plugin.reset();
}

class AppConnectStopE2E : public ::testing::TestWithParam<Case> {};

TEST_P(AppConnectStopE2E, NothingOfTheNextSessionReachesTheFirstGatewayAndNoTunnelComesUp) {
  TBQ_REQUIRE_ROOT();
  const Stop stop = GetParam().stop;
  rig::AppGateway& road = Road();
  rig::InNetnsOptions limit;
  limit.limit = 60s;
  ASSERT_TRUE(rig::InNetns(road.client, [&] { ConnectHeldThenStopped(road, stop); }, limit));
}

const Case kCases[] = {
    {"SwitchToAnotherService", Stop::switchToB},
    {"RemovalOfTheActiveService", Stop::removeA},
    {"Disconnect", Stop::disconnect},
};
INSTANTIATE_TEST_SUITE_P(WhileTheGatewayHoldsItsLogin, AppConnectStopE2E,
                         ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
