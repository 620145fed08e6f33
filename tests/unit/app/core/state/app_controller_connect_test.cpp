// The connect flow, its supervision and the split routes, on the fake host, a fixture service
// and the manual clock. The session is set on the controller's fields as a sign-in leaves it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>

#include "app/core/services/platform_vpn_service.h"
#include "app/core/services/preferences_store.h"
#include "app/core/services/secure_store.h"
#include "app/core/state/app_controller.h"
#include "app/core/state/app_dependencies.h"
#include "tests/app_testing/fake_keyring.h"
#include "tests/app_testing/fake_vpn_host.h"
#include "tests/app_testing/manual_scheduler.h"
#include "tests/app_testing/run_task.h"
#include "tests/fixtures/api_fixture_server.h"
#include "tests/fixtures/test_trust_store.h"
#include "tests/app_testing/app_controller_test_access.h"

namespace {

using Answer = FakeVpnHost::Answer;
using fixtures::FixtureAnswer;
using OJson = nlohmann::ordered_json;

const QString kHeartbeat = "/api/v1/vpn/heartbeat";
const QString kNetworkConfig = "/api/v1/vpn/network-config";

// Runs a real controller against a scripted host and a local HTTP service. Preferences, secure
// store, host and controller share one manual clock, so timeouts of minutes pass in simulated
// time, while the HTTP service answers from its own threads in real time. Tests start an
// operation, call pumpUntil to move both kinds of time, then read the controller's state and the
// calls that the host and the service recorded.
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TBQ_TRUST_TEST_CA_OR_SKIP(fixtures::TestCa::shared());
    prefs = std::make_shared<PreferencesStore>(folder, clock);
    // The fixture's address is stored before the dependencies and the controller receive the
    // preferences, so it is there from their first read.
    prefs->setString("api_base_url", service.baseUrl());
    secure = std::make_shared<SecureStore>(
        SecureStore::Deps{folder, std::make_shared<FakeKeyring>(false), &clock});
    AppDependencies::Deps d;
    d.messenger = host.messenger();
    d.preferences = prefs;
    d.secureStore = secure;
    d.scheduler = &clock;
    d.appDebugLogPath = QString();
    // The gateway sign-in is replaced by one that returns a cookie at once, so an SSL connect
    // needs no real gateway.
    d.vpn.gatewayLogin = [](QString, int, QString, QString,
                            QString) -> QCoro::Task<std::optional<QString>> {
      co_return QStringLiteral("webvpn=cookie");
    };
    // The build is run to its end here because the controller below is constructed on the
    // repository and the VPN service that deps owns.
    deps = RunTask(AppDependencies::build(d));
    AppController::Deps cd;
    cd.preferences = prefs;
    cd.secureStore = secure;
    cd.scheduler = &clock;
    // The probe reads the member when it is called, so a test can go offline after SetUp by
    // setting online to false.
    cd.internetProbe = [this]() -> QCoro::Task<bool> { co_return online; };
    cd.routeTableCacheFolder = tmp.path() + "/routes";
    cd.appDebugLogPath = QString();
    c = std::make_unique<AppController>(*deps->repository, *deps->vpn, cd);
    QObject::connect(c.get(), &AppController::changed, [this] { ++notifications; });
    // The channel client's first status report.
    pumpUntil([] { return false; }, 600);

    // These are standing answers. A test replaces one with another always() or puts single answers
    // in front of it with queue().
    service.always("GET", kNetworkConfig,
                   FixtureAnswer::envelope({{"dns_servers", {"10.9.0.1"}},
                                            {"routes", {"10.20.0.0/16"}}}));
    service.always("POST", kHeartbeat, FixtureAnswer::envelope({{"action", "confirm"}}));
    // Signed in, as the sign-in leaves the session.
    AppControllerTestAccess::accessToken(*c) = "tok-1";
    AppControllerTestAccess::sessionId(*c) = "sess-1";
    AppControllerTestAccess::username(*c) = "alice";
    AppControllerTestAccess::password(*c) = "pw";
    AppControllerTestAccess::portalUrl(*c) = service.baseUrl();
    ZuNode node;
    node.id = 7;
    node.name = "HK";
    node.url = "gw.example";
    node.port = 443;
    // SSL is the default for the tests. The WireGuard case switches the protocol and is refused
    // for its missing keys.
    node.protocol = VpnProtocol::ssl;
    AppControllerTestAccess::selectedNode(*c) = node;
  }

  // The controller goes first, since it was built on objects that deps owns. Both pointers are
  // still null if SetUp returned early, because TearDown runs even then.
  void TearDown() override {
    if (c) c->dispose();
    if (deps) deps->dispose();
    c.reset();
    deps.reset();
  }

  // Moves the clock in small steps, letting the fixture's threads answer in between, until
  // done() holds or simulated limitMs have passed.
  bool pumpUntil(const std::function<bool()>& done, qint64 limitMs = 10000, int stepMs = 50) {
    // The bound is inclusive, so the clock can move one step further than the limit: 600 ms in
    // steps of 50 gives 13 rounds and 650 ms. Callers that only want time to pass give a condition
    // that is never true and ignore the result.
    for (qint64 t = 0; t <= limitMs; t += stepMs) {
      if (done()) return true;
      // Real time for the fixture's threads.
      for (int i = 0; i < 3 && !done(); ++i) {
        QCoreApplication::processEvents();
        QThread::msleep(1);
      }
      QCoreApplication::processEvents();
      // The clock moves only after the pending events were handled, so an answer that has already
      // arrived is seen before the next timeout can fall due.
      clock.advance(stepMs);
    }
    // The last advance may have met the condition, so it is asked once more after the loop.
    return done();
  }

  // The common start of the connect errors. Tests append a colon and the specific reason.
  QString failed() const { return c->_s()[u"err_connect_failed"]; }
  bool logHas(const QString& text) const {
    for (const QString& l : c->sessionLog().lines())
      if (l.contains(text)) return true;
    return false;
  }

  // Declaration order matters in this block: folder is computed from tmp, and host takes the clock
  // by reference. Members are destroyed in reverse order, so the clock outlives the objects that
  // use it.
  QTemporaryDir tmp;
  QString folder = tmp.path() + "/Tobrelquin/Tobrelquin";
  ManualScheduler clock;
  FakeVpnHost host{clock};
  fixtures::ApiFixtureServer service;
  std::shared_ptr<PreferencesStore> prefs;
  std::shared_ptr<SecureStore> secure;
  std::unique_ptr<AppDependencies> deps;
  std::unique_ptr<AppController> c;
  bool online = true;
  int notifications = 0;
};

TEST_F(ConnectTest, SplitConnectSendsTheRoutesAndNoDefaultRouteThenTheHeartbeatStarts) {
  auto task = c->connect();
  // Both conditions are needed, since a failed flow also frees isBusy.
  ASSERT_TRUE(pumpUntil([&] { return !c->isBusy() && c->status() == VpnStatus::connected; }));
  EXPECT_FALSE(c->errorMessage());
  ASSERT_EQ(host.count("connect"), 1);
  const auto call = host.callsOf("connect")[0];
  // No test code switched split routing on, so this also checks that it is the default with fresh
  // preferences.
  EXPECT_EQ(call.flag("splitRouting"), true);
  ASSERT_EQ(host.count("applyNetworkConfig"), 1);
  const auto apply = host.callsOf("applyNetworkConfig")[0];
  // The service's own resolver stays first and the two public ones are added behind it.
  EXPECT_EQ(apply.list("dnsServers"), (QStringList{"10.9.0.1", "8.8.8.8", "1.1.1.1"}));
  EXPECT_EQ(apply.flag("splitRouting"), true);
  EXPECT_EQ(host.count("applyDefaultRoute"), 0);
  EXPECT_EQ(c->dataTransport(), QString("udp"));
  EXPECT_TRUE(c->connectedAt());
  EXPECT_EQ(c->selectedProtocol(), VpnProtocol::ssl);
  EXPECT_TRUE(logHas(QStringLiteral("连接成功: HK 传输=udp")));
  // A finished connect must leave no watchdog behind, or it could still fire into an established
  // session.
  EXPECT_FALSE(c->connectWatchdog());
  ASSERT_TRUE(pumpUntil([&] { return service.requestsTo("POST", kHeartbeat).size() == 1; }));
  const auto beat = service.requestsTo("POST", kHeartbeat)[0];
  EXPECT_EQ(beat.header("Authorization"), "Bearer tok-1");

  RunTask(c->disconnect());
  EXPECT_EQ(c->status(), VpnStatus::disconnected);
  EXPECT_FALSE(c->heartbeatTimer());
  EXPECT_TRUE(logHas(QStringLiteral("已断开连接")));
}

TEST_F(ConnectTest, ADoubleConnectPressRunsOneFlow) {
  auto first = c->connect();
  EXPECT_TRUE(c->isBusy());  // before the first answer of the host
  // The second press has to return before it changes anything, so not even a change signal may
  // come from it.
  const int seen = notifications;
  auto second = c->connect();
  EXPECT_EQ(notifications, seen);
  ASSERT_TRUE(pumpUntil([&] { return !c->isBusy() && c->status() == VpnStatus::connected; }));
  // Counting the elevation query shows that no second flow started. One that stopped before the
  // host's connect would be missed by the connect count alone.
  EXPECT_EQ(host.count("isElevated"), 1);
  EXPECT_EQ(host.count("connect"), 1);
  EXPECT_EQ(c->status(), VpnStatus::connected);
}

TEST_F(ConnectTest, PreconditionsRefuseWithTheirTextsAndLeaveTheHostAlone) {
  // Each setup damages one part of the otherwise valid session, so the text can only come from
  // that part.
  struct Case {
    const char* what;
    std::function<void()> setup;
    QString text;
  };
  const QString f = failed();
  const Case cases[] = {
      {"no token", [&] { AppControllerTestAccess::accessToken(*c).clear(); }, c->_s()[u"err_need_relogin"]},
      {"no node", [&] { AppControllerTestAccess::selectedNode(*c).reset(); }, c->_s()[u"err_no_node"]},
      {"blank url", [&] { AppControllerTestAccess::selectedNode(*c)->url = "  "; }, f + QStringLiteral(": 节点地址为空")},
      {"wireguard without keys",
       [&] { AppControllerTestAccess::selectedNode(*c)->protocol = VpnProtocol::wireguard; },
       f + QStringLiteral(": WireGuard 客户端配置缺失（私钥或地址为空）")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The cases share one controller, so the node and the token are copied before the damage and
    // put back afterwards. Otherwise a later case would fail for an earlier case's reason.
    const auto saved = c->selectedNode();
    const QString token = c->accessToken();
    k.setup();
    RunTask(c->connect());
    EXPECT_EQ(c->errorMessage(), k.text);
    EXPECT_FALSE(c->isBusy());
    EXPECT_EQ(c->status(), VpnStatus::disconnected);
    AppControllerTestAccess::selectedNode(*c) = saved;
    AppControllerTestAccess::accessToken(*c) = token;
  }
  // These refusals come before the first question to the host, so the total over all four cases is
  // still zero.
  EXPECT_EQ(host.count("isElevated") + host.count("connect"), 0);

  host.setElevated(false);
  RunTask(c->connect());
  // Only the beginning is compared because the message goes on after these words.
  EXPECT_TRUE(c->errorMessage()->startsWith(f + QStringLiteral(": 需要管理员权限")));
  EXPECT_TRUE(logHas(QStringLiteral("进程未提权")));
  EXPECT_EQ(host.count("connect"), 0);

  // Elevation is given back first, so that the missing network is the only reason left to refuse.
  host.setElevated(true);
  online = false;
  RunTask(c->connect());
  EXPECT_EQ(c->errorMessage(), c->_s()[u"err_network_unavailable"]);
  EXPECT_EQ(c->status(), VpnStatus::disconnected);
  EXPECT_EQ(host.count("connect"), 0);
}

// A node's name and the host's refusal are outside text: each stays within its own session-log
// line, its control characters written out.
TEST_F(ConnectTest, OutsideTextEntersTheSessionLogWithItsControlsEscaped) {
  // The name carries a line break followed by text shaped like a log entry. Written raw, it would
  // look like a separate successful connect.
  AppControllerTestAccess::selectedNode(*c)->name =
      QStringLiteral("HK\r\n[2026-01-01 08:00:00] 连接成功: forged\x1b[2J");
  // Only a full tunnel asks for the default route, and that call's failure is what brings the
  // host's text into the log.
  RunTask(c->setSplitRoutingEnabled(false));
  host.failApplyDefaultRouteWith("ROUTE_ADD_FAILED\r\n\x1b]0;owned\x07");
  auto task = c->connect();
  ASSERT_TRUE(pumpUntil([&] { return !c->isBusy(); }));
  // Each control character becomes \x and two hex digits, so CR LF reads \x0d\x0a. The printable
  // part stays unchanged and therefore on the same line as the real entry.
  EXPECT_TRUE(logHas(QStringLiteral(
      "开始连接: HK\\x0d\\x0a[2026-01-01 08:00:00] 连接成功: forged\\x1b[2J (gw.example:443)")));
  EXPECT_TRUE(logHas(QStringLiteral("ROUTE_ADD_FAILED\\x0d\\x0a\\x1b]0;owned\\x07")));
  // All lines are checked, not just the two searched for above, since the same text may be logged
  // at other steps too.
  for (const QString& line : c->sessionLog().lines()) {
    EXPECT_FALSE(line.contains(QLatin1Char('\n')) || line.contains(QLatin1Char('\r')) ||
                 line.contains(QChar(0x1b)))
        << line.toStdString();
  }
}

TEST_F(ConnectTest, AFullTunnelWhoseDefaultRouteFailsIsAFailedConnectAndTornDown) {
  // With split routing off, the tunnel depends on the default route, so its failure cannot be
  // passed over as a partial success.
  RunTask(c->setSplitRoutingEnabled(false));
  host.failApplyDefaultRouteWith("ROUTE_ADD_FAILED");
  auto task = c->connect();
  ASSERT_TRUE(pumpUntil([&] { return !c->isBusy(); }));
  EXPECT_EQ(host.callsOf("connect")[0].flag("splitRouting"), false);
  EXPECT_EQ(host.count("applyDefaultRoute"), 1);
  // At least one teardown is required. The exact number is left open.
  EXPECT_GE(host.count("disconnect"), 1);
  // A failed flow ends in error, unlike a cancelled one, which ends in disconnected.
  EXPECT_EQ(c->status(), VpnStatus::error);
  ASSERT_TRUE(c->errorMessage());
  EXPECT_TRUE(c->errorMessage()->startsWith(failed() + ": "));
  EXPECT_TRUE(c->errorMessage()->contains("ROUTE_ADD_FAILED"));
  EXPECT_TRUE(logHas(QStringLiteral("连接失败: ")));
  // The host's later reports do not bring "connected" back.
  pumpUntil([] { return false; }, 1500);
  EXPECT_NE(c->status(), VpnStatus::connected);
  EXPECT_FALSE(c->heartbeatTimer());
}

// The host acts before it answers: a connect or a network configuration whose reply the channel
// could not decode counts as done, and the flow goes on; any other failure of a host call ends
// the connect with its text, an undecodable reply to the default route among them.
TEST_F(ConnectTest, AnUndecodableReplyToConnectOrConfigurationCountsAsDone) {
  // The text an undecodable reply gets when it does end the connect. In this table that happens
  // only for the default route.
  const QString malformed = QStringLiteral(": 接口返回编码异常（请检查服务端/插件返回编码）: ");
  struct Case {
    const char* name;
    // The host method whose next call gets the scripted answer. It applies once, so the following
    // case starts with the host's normal behaviour.
    std::string method;
    Answer answer;
    bool fullTunnel;
    QString error;  // empty: connected without an error
  };
  // An undecodable reply shows up in two shapes: the code MALFORMED_REPLY, or the code CHANNEL
  // with the codec's own message. A refusal has a readable code and text, and both are appended to
  // the error. The 1000 ms on the connect answers leave time to raise the tunnel before the reply.
  const std::vector<Case> cases{
      {"connect, malformed", "connect",
       Answer::Error("MALFORMED_REPLY", "malformed reply: x").after(1000), false, {}},
      {"connect, codec", "connect",
       Answer::Error("CHANNEL", "Missing extension byte").after(1000), false, {}},
      {"connect, refused", "connect", Answer::Error("GATEWAY_DOWN", "refused").after(1000), false,
       failed() + ": GATEWAY_DOWN: refused"},
      {"configuration, malformed", "applyNetworkConfig",
       Answer::Error("MALFORMED_REPLY", "malformed reply: y"), false, {}},
      {"configuration, codec", "applyNetworkConfig",
       Answer::Error("CHANNEL", "Missing extension byte"), false, {}},
      {"configuration, refused", "applyNetworkConfig", Answer::Error("DNS_FAILED", "no"), false,
       failed() + ": DNS_FAILED: no"},
      {"default route, malformed", "applyDefaultRoute",
       Answer::Error("MALFORMED_REPLY", "malformed reply: z"), true,
       failed() + malformed + "malformed reply: z"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RunTask(c->setSplitRoutingEnabled(!k.fullTunnel));
    host.answerNext(k.method, k.answer);
    // The host's counters run on through all cases, so calls are measured against the numbers at
    // the start of each.
    const int connects = host.count("connect"), configs = host.count("applyNetworkConfig");
    auto task = c->connect();
    // A scripted connect leaves the fake's tunnel down; it comes up before the reply, as the
    // host's does.
    if (k.method == "connect" && k.error.isEmpty()) {
      // The tunnel may come up only once the flow's own connect has reached the host. Earlier, the
      // connected state would not belong to this attempt.
      ASSERT_TRUE(pumpUntil([&] { return host.count("connect") > connects; }));
      host.forceConnected("ssl");
    }
    // An expected failure is over when isBusy is free. An expected success must also have reached
    // connected.
    ASSERT_TRUE(pumpUntil([&] {
      return !c->isBusy() && (!k.error.isEmpty() || c->status() == VpnStatus::connected);
    }, 20000));
    if (k.error.isEmpty()) {
      EXPECT_FALSE(c->errorMessage());
      EXPECT_EQ(c->status(), VpnStatus::connected);
      // The configuration went out exactly once more: an undecodable reply neither skips this step
      // nor repeats it.
      EXPECT_EQ(host.count("applyNetworkConfig"), configs + 1);
    } else {
      EXPECT_EQ(c->errorMessage().value_or(QString()), k.error);
    }
    RunTask(c->disconnect());
    // A connected report within 2 s of a disconnect is ignored, so 2.5 s pass before the next
    // case. Without them its connected state could be dropped.
    pumpUntil([] { return false; }, 2500);
  }
}

TEST_F(ConnectTest, DisconnectDuringConnectEndsCancelledAndALateConnectedIsIgnored) {
  // The delay keeps the host's connect pending long enough for the disconnect to arrive in the
  // middle of the flow.
  host.setDelay("connect", 5000);
  auto task = c->connect();
  ASSERT_TRUE(pumpUntil([&] { return host.count("connect") == 1; }));
  // The disconnect is started and not run to its end here, because the connect flow has to unwind
  // on the same pumped events.
  auto stop = c->disconnect();
  ASSERT_TRUE(pumpUntil([&] { return !c->isBusy() && c->status() == VpnStatus::disconnected; }));
  // The cancellation is named in the error text although the final status is disconnected, not
  // error.
  EXPECT_EQ(c->errorMessage(), failed() + ": CONNECT_FAILED: cancelled");
  // A connected report within 2 s of the disconnect is ignored.
  host.forceConnected("ssl");
  // One second stays within the period in which the report is ignored.
  pumpUntil([] { return false; }, 1000);
  EXPECT_EQ(c->status(), VpnStatus::disconnected);
  EXPECT_FALSE(c->heartbeatTimer());
}

TEST_F(ConnectTest, AStatusQueryThatRunsOutOfTimeInTheTerminalWaitIsStillConnecting) {
  // The short delay leaves a gap between the host's connect call and its answer. The status
  // queries are silenced in that gap, before the terminal wait begins.
  host.setDelay("connect", 300);
  auto task = c->connect();
  ASSERT_TRUE(pumpUntil([&] { return host.count("connect") == 1; }));
  // Every status query of the next seconds goes unanswered.
  host.answer("getStatus", Answer::Never());
  // Five seconds without a status must neither fail the flow nor tear the tunnel down, since
  // silence does not say that the connect failed.
  pumpUntil([] { return false; }, 5000);
  EXPECT_TRUE(c->isBusy());
  EXPECT_EQ(host.count("disconnect"), 0);
  // Once the host answers again, the same flow finishes by itself, without a new connect.
  host.answer("getStatus", Answer::Contract());
  ASSERT_TRUE(pumpUntil([&] { return !c->isBusy() && c->status() == VpnStatus::connected; }));
  EXPECT_EQ(host.count("disconnect"), 0);
}

TEST_F(ConnectTest, TheNativeConnectLimitAndTheWatchdogEndTheFlowBeforeFreeingBusy) {
  // The host never answers the connect: the 90 s limit fails the flow.
  host.answerNext("connect", Answer::Never());
  auto task = c->connect();
  // Larger steps keep the number of rounds down: the 90 s limit is reached in about 900 rounds of
  // 100 ms.
  ASSERT_TRUE(pumpUntil([&] { return !c->isBusy(); }, 200000, 100));
  EXPECT_EQ(c->errorMessage(), failed() + QStringLiteral(": 连接超时（原生插件未及时返回）"));
  EXPECT_NE(c->status(), VpnStatus::connected);
  // The overdue answer is delivered after its flow has ended and before the next one starts, so it
  // cannot be taken for the second connect's answer.
  host.releaseHeld("", Answer::Error("CONNECT_FAILED", "late"));
  pumpUntil([] { return false; }, 3000);

  // The connect answers after 60 s, and the host reports connecting for good: the watchdog at
  // 120 s ends the terminal wait, and only that flow's final block frees isBusy.
  host.answer("getStatus", Answer::Value("connecting"));
  host.answerNext("connect", Answer::Value(true).after(60000));
  auto again = c->connect();
  bool busyWhileLogged = false;
  QObject::connect(c.get(), &AppController::changed, [&] {
    if (!c->isBusy() && !logHas(QStringLiteral("状态回调未返回"))) busyWhileLogged = true;
  });
  ASSERT_TRUE(pumpUntil([&] { return !c->isBusy(); }, 250000, 100));
  EXPECT_FALSE(busyWhileLogged);
  // The text names the status callback, not the native plugin as above, because here the connect
  // itself was answered and only the final state stayed away.
  EXPECT_EQ(c->errorMessage(), failed() + QStringLiteral(": 连接超时（状态回调未返回）"));
  EXPECT_EQ(c->status(), VpnStatus::error);
  EXPECT_TRUE(logHas(QStringLiteral("连接失败: ") + failed() + QStringLiteral(": 连接超时（状态回调未返回）")));
  const int queries = host.count("getStatus");
  // The flow's terminal wait has stopped asking (only the 500 ms poll goes on).
  pumpUntil([] { return false; }, 5000, 500);
  // The pump makes 11 rounds of 500 ms, from 0 to 5000 inclusive, which allows 11 queries of the
  // regular poll. Any more would come from a terminal wait that is still running.
  EXPECT_LE(host.count("getStatus") - queries, 11);
}

TEST_F(ConnectTest, TheWatchdogWritesItsTextOnlyWhenAConnectRuns) {
  // Another operation holds isBusy while the host reports a state that arms the watchdog.
  AppControllerTestAccess::isBusy(*c) = true;
  host.answer("getStatus", Answer::Value("disconnecting"));
  ASSERT_TRUE(pumpUntil([&] { return c->status() == VpnStatus::disconnecting; }));
  // This passes the watchdog's 120 s with some margin.
  pumpUntil([] { return false; }, 125000, 500);
  EXPECT_FALSE(c->errorMessage()) << c->errorMessage()->toStdString();
  // The flag belongs to the other operation, so the watchdog must not free it.
  EXPECT_TRUE(c->isBusy());
}

TEST_F(ConnectTest, ARelativeRouteUrlGoesToTheSessionsOwnBase) {
  // The client is bound elsewhere meanwhile (a switch tries its candidates, say).
  fixtures::ApiFixtureServer elsewhere;
  // The session keeps its own base apart from the repository's current one. The two are made
  // different here, so the request shows which of them a relative address is resolved against.
  AppControllerTestAccess::sessionApiBase(*c) = service.baseUrl();
  deps->repository->bindApiBase(elsewhere.baseUrl());
  ZuInfo info;
  info.routeTableUrl = "/routes/r.txt";
  AppControllerTestAccess::zuInfo(*c) = info;
  service.always("GET", "/routes/r.txt", FixtureAnswer::text(200, "10.30.0.0/16"));
  auto task = c->connect();
  ASSERT_TRUE(pumpUntil([&] { return !c->isBusy(); }));
  EXPECT_EQ(service.requestsTo("GET", "/routes/r.txt").size(), 1u);
  // The count covers every path, so the other server must not have received any request by this
  // point.
  EXPECT_EQ(elsewhere.requestCount(), 0);
  EXPECT_EQ(host.callsOf("connect")[0].list("routes"), QStringList{"10.30.0.0/16"});
}

TEST_F(ConnectTest, HeartbeatAnswersOnTheInjectedClock) {
  ZuInfo info;
  info.heartbeatInterval = 10;  // raised to 30 s
  // A backup domain gives the later refresh a second candidate, so that the check of its first one
  // means something.
  info.backupDomains = {"backup.example"};
  AppControllerTestAccess::zuInfo(*c) = info;
  // One answer is used per heartbeat, in this order, and the steps below follow it. Adding or
  // moving an entry shifts every later wait.
  service.queue("POST", kHeartbeat,
                {FixtureAnswer::envelope({{"action", "confirm"}}),
                 FixtureAnswer::envelope(
                     {{"action", "notify"}, {"notification", {{"id", "n1"}, {"text", "hello"}}}}),
                 FixtureAnswer::envelope({{"action", "notify"}}),
                 FixtureAnswer::envelope({{"action", "zu_update"}}),
                 FixtureAnswer::envelope({{"action", "force_disconnect"}})});
  service.always("GET", "/api/v1/zu/info",
                 FixtureAnswer::json({{"service_name", "Svc"}, {"heartbeat_interval", 60},
                                      {"nodes", OJson::array({{{"id", 1}, {"name", "A"},
                                                               {"url", "a.example"}}})}}));
  // No connect() is called: the host's connected report alone starts the heartbeat.
  host.forceConnected("ssl");
  ASSERT_TRUE(pumpUntil([&] { return c->status() == VpnStatus::connected; }));
  ASSERT_TRUE(pumpUntil([&] { return service.requestsTo("POST", kHeartbeat).size() == 1; }));
  const qint64 t0 = clock.monotonicMs();

  // notify with a message
  ASSERT_TRUE(pumpUntil([&] { return c->pushMessages().size() == 1; }, 31000));
  // An interval taken as the given 10 s would bring the message far sooner. The second of slack is
  // there because t0 is read a little after the first heartbeat went out.
  EXPECT_GE(clock.monotonicMs() - t0, 29000);
  EXPECT_EQ(c->pushMessages()[0].text, "hello");
  // notify without a message: nothing
  ASSERT_TRUE(pumpUntil([&] { return service.requestsTo("POST", kHeartbeat).size() == 3; }, 31000));
  // The request is counted before its answer has been handled, so some time passes before the
  // unchanged list is checked.
  pumpUntil([] { return false; }, 500);
  EXPECT_EQ(c->pushMessages().size(), 1);
  // zu_update: the refresh goes out with the portal as its first candidate and replaces zuInfo
  const bool refreshed =
      pumpUntil([&] { return c->zuInfo() && c->zuInfo()->heartbeatInterval == 60; }, 31000);
  ASSERT_TRUE(refreshed) << service.requestsTo("GET", "/api/v1/zu/info").size() << " "
                         << (c->zuInfo() ? c->zuInfo()->heartbeatInterval : -1);
  const auto refresh = service.requestsTo("GET", "/api/v1/zu/info");
  ASSERT_FALSE(refresh.empty());
  EXPECT_EQ(QString::fromUtf8(refresh[0].header("X-Zu-Domain")), service.baseUrl());
  // force_disconnect: error text, dialog flag, the disconnect
  ASSERT_TRUE(pumpUntil([&] { return c->showSessionPreemptDialog(); }, 31000));
  EXPECT_TRUE(c->sessionKicked());
  EXPECT_EQ(c->errorMessage(), c->_s()[u"err_session_kicked"]);
  ASSERT_TRUE(pumpUntil([&] { return c->status() == VpnStatus::disconnected; }));
  EXPECT_GE(host.count("disconnect"), 1);
  EXPECT_FALSE(c->heartbeatTimer());
  // The following disconnected report runs no second check.
  const int lastErrors = host.count("getLastError");
  pumpUntil([] { return false; }, 2000);
  EXPECT_EQ(host.count("getLastError"), lastErrors);
}

TEST_F(ConnectTest, ThreeFailedHeartbeatsResetTheCountAndKeepTheTunnel) {
  // The service does answer, but with an error envelope, and this counts as a failed heartbeat
  // just as silence would.
  service.always("POST", kHeartbeat, FixtureAnswer::envelope(nullptr, 400, "bad"));
  host.forceConnected("ssl");
  // The first heartbeat follows the connected report directly, hence the short limit. Each later
  // one needs a full 30 s interval.
  ASSERT_TRUE(pumpUntil([&] { return c->heartbeatFailures() == 1; }, 5000));
  ASSERT_TRUE(pumpUntil([&] { return c->heartbeatFailures() == 2; }, 31000));
  // A queued answer is used before the standing one, so exactly one heartbeat succeeds and the
  // failures then return by themselves.
  service.queue("POST", kHeartbeat, {FixtureAnswer::envelope({{"action", "confirm"}})});
  ASSERT_TRUE(pumpUntil([&] { return c->heartbeatFailures() == 0; }, 31000));
  // The count restarts from zero after the success, so two more intervals are needed to reach 2.
  // Only failures in a row add up.
  ASSERT_TRUE(pumpUntil([&] { return c->heartbeatFailures() == 2; }, 62000));
  const size_t sent = service.requestsTo("POST", kHeartbeat).size();
  // The third failure puts the count straight back to 0, so a 3 cannot be waited for. The new
  // request is awaited instead, and the count is read after its answer.
  ASSERT_TRUE(pumpUntil([&] { return service.requestsTo("POST", kHeartbeat).size() == sent + 1; },
                        31000));
  pumpUntil([] { return false; }, 1000);
  EXPECT_EQ(c->heartbeatFailures(), 0);
  EXPECT_EQ(c->status(), VpnStatus::connected);
  // Failed heartbeats alone leave the tunnel up, and the timer keeps running for the next attempt.
  EXPECT_EQ(host.count("disconnect"), 0);
  EXPECT_TRUE(c->heartbeatTimer());
}

TEST_F(ConnectTest, ASessionTakenOverElsewhereIsReportedOnceAndTornDown) {
  // The disconnected report at start (no last error) ran a check without action.
  EXPECT_GE(host.count("getLastError"), 1);
  EXPECT_FALSE(c->showSessionPreemptDialog() || c->sessionKicked());
  host.forceConnected("ssl");
  ASSERT_TRUE(pumpUntil([&] { return c->status() == VpnStatus::connected; }));
  // Only the teardown after the take-over should count, so the earlier calls are noted first.
  const int disconnects = host.count("disconnect");
  host.dropTunnel("SESSION_PREEMPTED");
  ASSERT_TRUE(pumpUntil([&] { return c->showSessionPreemptDialog(); }, 5000));
  EXPECT_TRUE(c->sessionKicked());
  EXPECT_EQ(c->errorMessage(), c->_s()[u"err_session_kicked"]);
  EXPECT_TRUE(logHas(QStringLiteral("会话被顶号断开: ") + c->_s()[u"err_session_kicked"]));
  // The tunnel is already down by itself, yet the controller still sends the host one disconnect.
  ASSERT_TRUE(pumpUntil([&] { return host.count("disconnect") == disconnects + 1; }, 5000));
  // The flag is requested once per take-over.
  c->consumeSessionPreemptDialog();
  host.forceConnected("ssl");
  pumpUntil([&] { return c->status() == VpnStatus::connected; });
  host.dropTunnel("SESSION_PREEMPTED");
  pumpUntil([] { return false; }, 3000);
  EXPECT_FALSE(c->showSessionPreemptDialog());
}

TEST_F(ConnectTest, SplitRoutesAreCheckedAndKept) {
  // An empty result means the route was accepted. Otherwise the text of the error comes back.
  EXPECT_EQ(c->addSplitRoute("10.1.2.0", "office"), std::nullopt);
  EXPECT_EQ(c->addSplitRoute("10.1.2.*", ""), std::nullopt);
  EXPECT_EQ(c->addSplitRoute("10.1.2.0", "again"), c->_s()[u"err_split_duplicate"]);
  // In order: too few parts, a part above 255, letters, and a wildcard that is not in the last
  // place.
  for (const char* bad : {"10.1.2", "10.1.256.1", "a.b.c.d", "10.*.1.1"})
    EXPECT_EQ(c->addSplitRoute(bad, ""), c->_s()[u"err_split_invalid"]) << bad;
  ASSERT_EQ(c->splitRoutes().size(), 2);
  EXPECT_EQ(c->splitRoutes()[0].mode, "bypass");
  const int before = notifications;
  // The target is not in the list. Nothing is removed, but listeners are still notified once.
  c->removeSplitRoute("192.168.0.1");
  EXPECT_EQ(notifications, before + 1);
  c->removeSplitRoute("10.1.2.0");
  ASSERT_EQ(c->splitRoutes().size(), 1);
  // The wildcard is kept as it was typed and not turned into a network address.
  EXPECT_EQ(c->splitRoutes()[0].target, "10.1.2.*");
}

TEST(ConnectSteps, GlobalNodesAndTheEffectiveDnsList) {
  // A node counts as global by a word in its name or by a path segment of its address. The segment
  // must match as a whole: "hk-all" does, with or without a closing slash, and "hk-allow" does
  // not.
  const struct {
    QString name, url;
    bool global;
  } nodes[] = {
      {"HK GLOBAL", "gw.example", true},       {"全局 节点", "gw.example", true},
      {"HK", "https://gw.example/gw/hk-all/", true}, {"HK", "https://gw.example/hk-all", true},
      {"HK", "https://gw.example/gw/hk-allow/", false}, {"HK", "gw.example", false},
  };
  for (const auto& n : nodes) {
    ZuNode node;
    node.name = n.name;
    node.url = n.url;
    EXPECT_EQ(ConnectFlow::_isGlobalNode(node), n.global) << n.name.toStdString() << n.url.toStdString();
  }
  ZuNode node;
  // The empty entry is dropped and the repeated one kept once, so three entries give a single
  // resolver ahead of the two public ones.
  node.dnsServers = {"10.0.0.53", "", "10.0.0.53"};
  NetworkConfig config;
  config.routes = {"10.0.0.0/8"};
  const NetworkConfig eff = ConnectFlow::_buildEffectiveNetworkConfig(VpnProtocol::ssl, node, config);
  EXPECT_EQ(eff.dnsServers, (QStringList{"10.0.0.53", "8.8.8.8", "1.1.1.1"}));
  EXPECT_EQ(eff.routes, config.routes);
}

TEST(ConnectSteps, TheConnectAfterElevationFlagLiesInTheUsersDataFolderElseTheHomeFolder) {
  const QByteArray home = qgetenv("HOME"), data = qgetenv("XDG_DATA_HOME");
  // qgetenv returns an empty array both for an unset and for an empty variable, so whether it was
  // set has to be remembered separately.
  const bool hadData = qEnvironmentVariableIsSet("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is treated as if it were unset, so the path falls back to the home
  // folder and never depends on the working directory.
  const struct {
    const char* home;
    const char* data;  // nullptr: unset
    const char* path;
  } cases[] = {
      {"/home/u", "/data/u", "/data/u/Tobrelquin/connect_after_elevate.flag"},
      {"/home/u", nullptr, "/home/u/.local/share/Tobrelquin/connect_after_elevate.flag"},
      {"/home/u", "relative/u", "/home/u/.local/share/Tobrelquin/connect_after_elevate.flag"},
  };
  for (const auto& k : cases) {
    qputenv("HOME", k.home);
    // Each case states both variables in full, because the environment belongs to the process and
    // would otherwise carry over from the case before.
    if (k.data) qputenv("XDG_DATA_HOME", k.data);
    else qunsetenv("XDG_DATA_HOME");
    // A mismatch is recorded without leaving the test, so the environment is put back below even
    // then.
    EXPECT_EQ(ConnectFlow::_connectAfterElevateFlagPath(), QString::fromLatin1(k.path));
  }
  qputenv("HOME", home);
  // Tests that run later in the same process read this variable too, so an unset one must become
  // unset again and not empty.
  if (hadData) qputenv("XDG_DATA_HOME", data);
  else qunsetenv("XDG_DATA_HOME");
}

}  // namespace
