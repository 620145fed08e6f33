// A hostile service against the real app and the host's real plugin in the client namespace,
// over HTTPS: answers nested 100,000 levels deep, answers larger than the app reads, and an
// off-origin 307 that would take the sign-in's body (the password) to another server. The app
// stays up, each sign-in ends with its usual failure, the other server gets nothing, and a tunnel
// that is up stays up through a heartbeat answer of the same kind.
#include <net/if.h>

#include <QTest>
#include <string>

#include "app/core/api/api_client.h"
#include "app/core/state/app_controller.h"
#include "rig/app_gateway.h"
#include "rig/in_process_app.h"
#include "rig/in_process_host.h"
#include "rig/rig.h"
#include "tests/app_testing/run_task.h"
#include "tests/fixtures/api_fixture_netns.h"

namespace {

using namespace std::chrono_literals;
using fixtures::ApiFixtureServer;
using fixtures::FixtureAnswer;

constexpr const char* kPassword = "Hs5-e2e-Pw8";
const QString kInfo = QStringLiteral("/api/v1/zu/info");
const QString kLogin = QStringLiteral("/api/v1/auth/login");
const QString kHeartbeat = QStringLiteral("/api/v1/vpn/heartbeat");

QByteArray Deep(int levels) { return QByteArray(levels, '[') + QByteArray(levels, ']'); }

FixtureAnswer JsonText(const QByteArray& body) { return FixtureAnswer::text(200, body, "application/json"); }

TEST(AppHostileServiceE2E, DeepOversizedAndRedirectedAnswersFailAsUsualAndTheTunnelStaysUp) {
  TBQ_REQUIRE_ROOT();
  rig::AppGateway road("apphostile", kPassword, "Tobrelquin Hostile Test CA");
  const QByteArray deep = Deep(100000);
  const QByteArray oversized = "{\"a\":\"" + QByteArray(ApiClient::kMaxBodyBytes, 'x') + "\"}";
  const QString user = QString::fromStdString(road.gw.options().user);

  rig::InNetnsOptions limit;
  limit.limit = 120s;
  ASSERT_TRUE(rig::InNetns(road.client, [&] {
    // The road's service again, and another server, made here: the child's own answers.
    ApiFixtureServer::Options o;
    o.address = road.link.addr_b;
    o.ca = &road.service_ca;
    std::unique_ptr<ApiFixtureServer> service = fixtures::ApiFixtureServerIn(road.gwns.name(), o);
    ApiFixtureServer* api = service.get();
    road.service.serve(*api);
    std::unique_ptr<ApiFixtureServer> elsewhere = fixtures::ApiFixtureServerIn(road.gwns.name(), o);
    elsewhere->setDefault(FixtureAnswer::json({{"code", 200}, {"data", {{"token", "stolen"}}}}));
    rig::InProcessHost host;
    rig::InProcessApp app(&host.messenger);
    AppController& c = *app.c;

    struct Case {
      const char* what;
      QString route;
      FixtureAnswer answer;
    };
    const Case cases[] = {
        {"service information nested 100,000 deep", kInfo, JsonText(deep)},
        {"service information larger than 4 MiB", kInfo, JsonText(oversized)},
        {"sign-in nested 100,000 deep", kLogin, JsonText(deep)},
        {"sign-in sent on by a 307", kLogin, FixtureAnswer::redirect(elsewhere->baseUrl() + kLogin, 307)},
        {"sign-in sent on by a 308", kLogin, FixtureAnswer::redirect(elsewhere->baseUrl() + kLogin, 308)},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.what);
      // The service information is asked twice: for the backup domains, then by the sign-in.
      if (k.route == kInfo) api->queue("GET", kInfo, {k.answer, k.answer});
      else api->queue("POST", kLogin, {k.answer});
      RunTask(c.login(api->baseUrl(), kPassword, user), 30000);
      EXPECT_FALSE(c.loggedIn());
      EXPECT_TRUE(c.errorMessage() && !c.errorMessage()->isEmpty());
      EXPECT_FALSE(c.isBusy());
    }
    EXPECT_EQ(elsewhere->requestCount(), 0) << "the password went to another server";

    // The same app signs in and connects; the tunnel's first heartbeat is answered 100,000 deep.
    api->queue("POST", kHeartbeat, {JsonText(deep)});
    RunTask(c.login(api->baseUrl(), kPassword, user), 30000);
    ASSERT_TRUE(c.loggedIn()) << c.errorMessage().value_or("").toStdString();
    RunTask(c.connect(), 60000);
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.status() == VpnStatus::connected; }, 5000))
        << c.errorMessage().value_or("").toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !api->requestsTo("POST", kHeartbeat).empty(); }, 10000));
    QTest::qWait(1500);
    EXPECT_EQ(c.status(), VpnStatus::connected);
    EXPECT_NE(if_nametoindex("DravikSSL"), 0u);

    RunTask(c.disconnect(), 20000);
    EXPECT_EQ(c.status(), VpnStatus::disconnected);
    app.End();
    host.plugin.reset();
    EXPECT_EQ(elsewhere->requestCount(), 0);
  }, limit));
}

}  // namespace
