// Flows that outlive their session: a connect ended at each of its steps by a switch, a removal
// of the active service or a disconnect, a sign-in or a switch overtaken by a later switch or
// removal, and late answers of an earlier session. Services A and B are two listeners of the
// fixture; A is signed in last, B is saved with its own password.
#include <QCoro/QCoroTimer>
#include <algorithm>
#include <atomic>
#include <mutex>

#include "app/core/i18n/app_strings.h"
#include "tests/unit/app/core/state/controller_harness.h"

namespace {

using controller_harness::ControllerTest;
using controller_harness::kPassword;
using fixtures::FixtureAnswer;
using Answer = FakeVpnHost::Answer;

const char kHeartbeat[] = "/api/v1/vpn/heartbeat";
const char kNetworkConfig[] = "/api/v1/vpn/network-config";
const char kRoutes[] = "/routes/a.txt";
const QString kPasswordB = QStringLiteral("pw-B-4Lm-secret");

// What the gateway's web login was given, from the login's own thread.
struct GatewaySeen {
  std::mutex mu;
  QStringList users, passwords;
  std::atomic<bool> hold{false};
  std::atomic<int> entered{0};
};

QCoro::Task<std::optional<QString>> GatewayLogin(std::shared_ptr<GatewaySeen> seen, QString user,
                                                 QString password) {
  {
    std::lock_guard lock(seen->mu);
    seen->users << user;
    seen->passwords << password;
  }
  ++seen->entered;
  while (seen->hold) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
  co_return QStringLiteral("webvpn=cookie");
}

class FlowsTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    if (IsSkipped()) return;
    extraSecret = kPasswordB;
    service.serve(api);
    api.always("POST", kHeartbeat, FixtureAnswer::envelope({{"action", "confirm"}}));
    std::shared_ptr<GatewaySeen> s = seen;
    gatewayLogin = [s](QString, int, QString, QString user, QString password) {
      return GatewayLogin(s, user, password);
    };
  }

  // B saved with its own password, then A signed in: A is active and current.
  void signInBThenA() {
    start();
    login(B(), "bob", kPasswordB);
    login(A(), "alice");
    ASSERT_EQ(controller->portalUrl(), A());
  }

  QString A() const { return api.baseUrl(0); }
  QString B() const { return api.baseUrl(1); }
  QString idOf(const QString& address) const {
    for (const ServiceEntry& e : controller->services())
      if (e.zuUrl == address) return e.id;
    return {};
  }
  void pumpFor(int realMs) { runUntil([] { return false; }, realMs); }

  // B is the session now, signed in and active.
  void expectOnB() {
    const AppController& c = *controller;
    EXPECT_EQ(c.portalUrl(), B());
    EXPECT_EQ(c.username(), "bob");
    EXPECT_TRUE(c.loggedIn());
    ASSERT_TRUE(c.activeService());
    EXPECT_EQ(c.activeService()->zuUrl, B());
  }

  std::shared_ptr<GatewaySeen> seen = std::make_shared<GatewaySeen>();
};

// ---- A connect ended at its next step ----

enum class Step { networkConfig, routeTable, gatewayLogin, terminalWait };
enum class Stop { switchToB, removeA, disconnect };
struct StopCase {
  const char* name;
  Step step;
  Stop stop;
};

class ConnectStopTest : public FlowsTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ConnectStopTest, SendsNothingMoreWritesNothingOfTheNewSessionAndFreesBusy) {
  const StopCase& k = GetParam();
  if (k.step == Step::routeTable)
    api.alwaysOn(0, "GET", "/api/v1/user/config",
                 FixtureAnswer::envelope({{"expiry_time", "2027-06-01T00:00:00"},
                                          {"forced_route_table_url", kRoutes}}));
  ASSERT_NO_FATAL_FAILURE(signInBThenA());
  // A's answer to the step, held; it must reach nothing of B's once let go.
  const auto late = FixtureAnswer::envelope(
      {{"dns_servers", {"10.66.0.53"}}, {"routes", {"10.66.0.0/16"}}}).untilReleased();
  switch (k.step) {
    case Step::networkConfig: api.queue("GET", kNetworkConfig, {late}, 0); break;
    case Step::routeTable:
      api.queue("GET", kRoutes, {FixtureAnswer::text(200, "10.66.0.0/16").untilReleased()}, 0);
      break;
    case Step::gatewayLogin: seen->hold = true; break;
    case Step::terminalWait: host.answer("getStatus", Answer::Value("connecting")); break;
  }
  fixtures::StartedTask<void> flow(controller->connect());
  ASSERT_TRUE(runUntil([&] {
    switch (k.step) {
      case Step::networkConfig:
      case Step::routeTable: return api.heldCount() == 1;
      case Step::gatewayLogin: return seen->entered == 1;
      case Step::terminalWait: return host.count("connect") == 1 && host.count("getStatus") > 3;
    }
    return false;
  }));
  if (k.step == Step::routeTable) {
    EXPECT_EQ(countOn(api, 0, "GET", kRoutes), 1);
  }
  const int connects = host.count("connect");

  switch (k.stop) {
    case Stop::switchToB: run(controller->switchService(idOf(B()))); break;
    case Stop::removeA: run(controller->removeService(idOf(A()))); break;
    case Stop::disconnect: run(controller->disconnect()); break;
  }
  api.release();
  seen->hold = false;
  host.answer("getStatus", Answer::Contract());
  ASSERT_TRUE(runUntil([&] { return flow.done(); }));
  pumpFor(300);

  const AppController& c = *controller;
  EXPECT_EQ(host.count("connect"), connects) << "the host was asked after the stop";
  {
    std::lock_guard lock(seen->mu);
    EXPECT_FALSE(seen->users.contains("bob"));
    EXPECT_FALSE(seen->passwords.contains(kPasswordB));
  }
  if (connects > 0) {
    // The host lets go of the connect it was asked for.
    const auto calls = host.methods();
    const auto connectAt = std::find(calls.begin(), calls.end(), "connect");
    EXPECT_NE(std::find(connectAt, calls.end(), "disconnect"), calls.end());
  }
  EXPECT_FALSE(c.isBusy());
  EXPECT_EQ(c.status(), VpnStatus::disconnected);
  if (k.stop == Stop::disconnect) {
    EXPECT_EQ(c.errorMessage(), c._s()[u"err_connect_failed"] + ": CONNECT_FAILED: cancelled");
    EXPECT_EQ(c.portalUrl(), A());
    EXPECT_TRUE(c.loggedIn());
  } else {
    expectOnB();
    EXPECT_FALSE(c.errorMessage()) << c.errorMessage()->toStdString();
    ASSERT_TRUE(c.networkConfig());
    EXPECT_EQ(c.networkConfig()->dnsServers, QStringList{"10.0.0.53"});
    EXPECT_FALSE(c.networkConfig()->routes.contains("10.66.0.0/16"));
    EXPECT_EQ(c.routeDownloadProgress(), 0);
  }
}

const StopCase kStopCases[] = {
    {"SwitchDuringTheNetworkConfiguration", Step::networkConfig, Stop::switchToB},
    {"RemovalDuringTheRouteTable", Step::routeTable, Stop::removeA},
    {"DisconnectDuringTheGatewayLogin", Step::gatewayLogin, Stop::disconnect},
    {"SwitchDuringTheTerminalWait", Step::terminalWait, Stop::switchToB},
};
INSTANTIATE_TEST_SUITE_P(Steps, ConnectStopTest, ::testing::ValuesIn(kStopCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A sign-in or a switch overtaken by a later operation ----

// Held at its sign-in answer: the silent sign-in at start to A, a switch from A to B, the
// switch to B that removing A starts, or a sign-in to C, a service not saved (a link's, the add
// form's). Or nothing held: signed out, A having refused the silent sign-in at start.
enum class Held { silentSignIn, switchToB, removeA, signInToC, signedOut };
enum class Then { switchToB, removeA, removeB };
struct OvertakeCase {
  const char* name;
  const char* services;  // saved in this order, A then signed in last
  Held held;
  Then then;
  const char* refused;  // the service whose sign-in is refused from then on, "" for none
  const char* session;  // whose session it is afterwards, "" for none
  const char* saved;    // the saved services afterwards, in order
  const char* active = nullptr;  // the one marked active afterwards, when that is not the session's
};
void PrintTo(const OvertakeCase& k, std::ostream* os) { *os << k.name; }

class OvertakeTest : public FlowsTest, public ::testing::WithParamInterface<OvertakeCase> {
 protected:
  static int listenerOf(char service) { return service - 'A'; }
  QString base(char service) const { return api.baseUrl(listenerOf(service)); }
  static QString userOf(char service) { return QString(QChar(service)).toLower() + "-user"; }
  static QString tokenOf(char service) { return QStringLiteral("token-") + service; }
  FixtureAnswer signInAnswer(char service) const {
    return FixtureAnswer::envelope({{"access_token", tokenOf(service).toStdString()},
                                    {"session_id", "session-" + std::string(1, service)},
                                    {"expire", 3600}});
  }
  static FixtureAnswer refusal() { return FixtureAnswer::envelope({}, 401, "用户名或密码错误"); }
  QString letterOf(const QString& address) const {
    for (char service : {'A', 'B', 'C'})
      if (base(service) == address) return QString(QChar(service));
    return "?" + address;
  }
  // The saved list as it is stored: each entry's service, "@", the API base stored with it, and
  // "*" when it is marked active.
  std::string stored() const {
    QStringList out;
    const auto text = prefs->getString("saved_services");
    for (const auto& item : Json::parse(text.value_or("[]").toStdString()))
      out << letterOf(QString::fromStdString(item["zuUrl"].get<std::string>())) + "@" +
                 letterOf(QString::fromStdString(item["apiBaseUrl"].get<std::string>())) +
                 (item.value("isActive", false) ? "*" : "");
    return out.join(' ').toStdString();
  }
};

TEST_P(OvertakeTest, TheOperationThatCameLastHoldsTheSessionTheListAndTheBusyMark) {
  const OvertakeCase& k = GetParam();
  for (char service : {'A', 'B', 'C'})
    api.alwaysOn(listenerOf(service), "POST", "/api/v1/auth/login", signInAnswer(service));
  start();
  QMap<char, QString> ids;
  for (const char* p = k.services; *p; ++p) login(base(*p), userOf(*p));
  if (QString(k.services).back() != 'A') login(base('A'), userOf('A'));
  for (const ServiceEntry& e : controller->services())
    ids[letterOf(e.zuUrl).at(0).toLatin1()] = e.id;
  ASSERT_EQ(controller->accessToken(), tokenOf('A'));

  const char heldOn = k.held == Held::silentSignIn ? 'A' : k.held == Held::signInToC ? 'C' : 'B';
  const char refused = *k.refused;
  if (k.held == Held::signedOut) {
    api.queue("POST", "/api/v1/auth/login", {refusal()}, listenerOf('A'));
    stop();
    start();
    ASSERT_FALSE(controller->loggedIn());
  } else {
    FixtureAnswer heldAnswer = refused == heldOn ? refusal() : signInAnswer(heldOn);
    api.queue("POST", "/api/v1/auth/login", {heldAnswer.untilReleased()}, listenerOf(heldOn));
  }
  if (refused && (refused != heldOn || k.held == Held::signedOut))
    api.alwaysOn(listenerOf(refused), "POST", "/api/v1/auth/login", refusal());
  std::optional<fixtures::StartedTask<void>> held;
  std::optional<fixtures::StartedTask<SignInOutcome>> signIn;
  switch (k.held) {
    case Held::silentSignIn:
      stop();
      start(false);
      break;
    case Held::switchToB: held.emplace(controller->switchService(ids['B'])); break;
    case Held::removeA: held.emplace(controller->removeService(ids['A'])); break;
    case Held::signInToC:
      signIn.emplace(controller->login(base('C'), kPassword, userOf('C')));
      break;
    case Held::signedOut: break;
  }
  if (k.held != Held::signedOut) {
    ASSERT_TRUE(runUntil([&] { return api.heldCount() == 1; }));
    ASSERT_TRUE(controller->isBusy());
  }

  switch (k.then) {
    case Then::switchToB: run(controller->switchService(ids['B'])); break;
    case Then::removeA: run(controller->removeService(ids['A'])); break;
    case Then::removeB: run(controller->removeService(ids['B'])); break;
  }
  api.release();
  ASSERT_TRUE(runUntil([&] {
    const bool done = held ? held->done() : signIn ? signIn->done() : controller->startupLoadDone();
    return done && !controller->isBusy();
  }));
  pumpFor(200);

  const AppController& c = *controller;
  const QString who = k.session;
  const QString active = k.active ? k.active : k.session;
  QStringList expected;
  for (const char* p = k.saved; *p; ++p)
    expected << QString(QChar(*p)) + "@" + QChar(*p) + (active == QChar(*p) ? "*" : "");
  EXPECT_EQ(stored(), expected.join(' ').toStdString());
  QStringList inMemory;
  for (const ServiceEntry& e : c.services()) {
    inMemory << letterOf(e.zuUrl) + "@" + letterOf(e.apiBaseUrl) + (e.isActive ? "*" : "");
    EXPECT_EQ(e.id, ids.value(letterOf(e.zuUrl).at(0).toLatin1())) << "saved again anew";
  }
  EXPECT_EQ(inMemory.join(' ').toStdString(), expected.join(' ').toStdString());
  if (who.isEmpty()) {
    EXPECT_EQ(c.portalUrl(), "");
    EXPECT_EQ(c.username(), "");
    EXPECT_EQ(c.accessToken(), "");
    EXPECT_EQ(c.sessionId(), "");
    EXPECT_EQ(c.sessionApiBase(), "");
    EXPECT_FALSE(c.loggedIn());
  } else {
    const char s = who.at(0).toLatin1();
    EXPECT_EQ(c.portalUrl(), base(s));
    EXPECT_EQ(c.username(), userOf(s));
    EXPECT_EQ(c.accessToken(), tokenOf(s));
    EXPECT_EQ(c.sessionApiBase(), base(s));
    EXPECT_EQ(deps->apiClient->baseUrl(), base(s));
    EXPECT_EQ(prefs->getString("api_base_url"), base(s));
  }
  EXPECT_FALSE(c.isBusy() || c.isSwitching() || c.isAutoLoggingIn());
  if (refused) {
    // The switch that came last failed, and says so.
    ASSERT_TRUE(c.errorMessage());
    EXPECT_TRUE(c.errorMessage()->startsWith(c._s()[u"err_login_failed"] + ": "))
        << c.errorMessage()->toStdString();
  } else {
    EXPECT_FALSE(c.errorMessage()) << c.errorMessage()->toStdString();
  }
  if (signIn) {
    ASSERT_TRUE(signIn->outcome().value);
    EXPECT_EQ(*signIn->outcome().value, SignInOutcome::overtaken);
    ASSERT_FALSE(c.sessionLog().lines().isEmpty());
    EXPECT_TRUE(c.sessionLog().lines().back().endsWith(
        "登录未完成（另一操作在先）: " + userOf('C') + " @ " + base('C')))
        << c.sessionLog().lines().back().toStdString();
  }
  if (active.isEmpty()) return;
  // The picker shows the marked service, and the next start signs in to it.
  const char a = active.at(0).toLatin1();
  ASSERT_TRUE(c.activeService());
  EXPECT_EQ(c.activeService()->zuUrl, base(a));
  if (!who.isEmpty()) return;
  api.alwaysOn(listenerOf(a), "POST", "/api/v1/auth/login", signInAnswer(a));
  stop();
  start();
  EXPECT_EQ(controller->portalUrl(), base(a));
  EXPECT_EQ(controller->accessToken(), tokenOf(a));
}

const OvertakeCase kOvertakeCases[] = {
    {"SignInThenSwitch", "BA", Held::silentSignIn, Then::switchToB, "", "B", "BA"},
    {"SignInThenRemovalOfItsService", "BA", Held::silentSignIn, Then::removeA, "", "B", "B"},
    {"SignInThenRemovalOfTheOnlyService", "A", Held::silentSignIn, Then::removeA, "", "", ""},
    {"SignInThenRemovalOfTheOtherService", "BA", Held::silentSignIn, Then::removeB, "", "A", "A"},
    {"SwitchThenRemovalOfItsTarget", "BA", Held::switchToB, Then::removeB, "", "A", "A"},
    // Removing A starts the switch to B; B is the active service once it is removed.
    {"SwitchToTheSuccessorThenRemovalOfTheActive", "BA", Held::removeA, Then::removeB, "", "", ""},
    // The active mark is on B already: A is removed, and C, A's successor, is not switched to.
    {"SwitchThenRemovalOfTheServiceItLeaves", "BAC", Held::switchToB, Then::removeA, "", "B", "BC"},
    // As above, then B refuses: A's session is no saved service's, so nothing is signed in, and
    // B, the one chosen, stays marked.
    {"SwitchThenRemovalOfTheServiceItLeavesThenTheSwitchFails", "BA", Held::switchToB,
     Then::removeA, "B", "", "B", "B"},
    // Signed out when the switch began: there is no session to put back. B, not the first
    // service, stays the one the picker and the next start take.
    {"SignedOutThenASwitchThatFails", "AB", Held::signedOut, Then::switchToB, "B", "", "AB", "B"},
    // The switch to B comes while C's sign-in waits for its answer; B refuses, and A's session
    // goes back whole, nothing of C's account in it.
    {"SignInToANewServiceThenASwitchThatFails", "BA", Held::signInToC, Then::switchToB, "B", "A",
     "BA"},
};
INSTANTIATE_TEST_SUITE_P(Operations, OvertakeTest, ::testing::ValuesIn(kOvertakeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Late answers of an earlier session ----

enum class Late { refresh, heartbeat, transport };
struct LateCase {
  const char* name;
  Late kind;
};

class LateAnswerTest : public FlowsTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateAnswerTest, ChangesNothingInTheCurrentOne) {
  const Late kind = GetParam().kind;
  ASSERT_NO_FATAL_FAILURE(signInBThenA());
  switch (kind) {
    case Late::refresh:
      api.queue("POST", kHeartbeat, {FixtureAnswer::envelope({{"action", "zu_update"}})}, 0);
      api.queue("GET", "/api/v1/zu/info",
                {FixtureAnswer::json({{"service_name", "Late A"},
                                      {"nodes", Json::array({service.nodes[0]})}})
                     .untilReleased()},
                0);
      break;
    case Late::heartbeat:
      api.queue("POST", kHeartbeat,
                {FixtureAnswer::envelope({{"action", "force_disconnect"}}).untilReleased()}, 0);
      break;
    case Late::transport: host.answerNext("getDataTransport", Answer::Never()); break;
  }
  // A's tunnel up: its first beat goes out at once, and its first transport query.
  host.forceConnected("ssl");
  ASSERT_TRUE(runUntil([&] {
    return kind == Late::transport ? host.heldCount("getDataTransport") == 1
                                   : api.heldCount() == 1;
  }));

  if (kind == Late::transport) {
    // The tunnel ends by itself; the query's answer comes after that, within its 2 s.
    host.dropTunnel("TLS_CLOSED");
    ASSERT_TRUE(runUntil([&] { return controller->status() == VpnStatus::disconnected; }));
    host.releaseHeld("getDataTransport", Answer::Value("tcp"));
  } else {
    // B becomes the session, and its own tunnel comes up.
    run(controller->switchService(idOf(B())));
    host.forceConnected("ssl");
    ASSERT_TRUE(runUntil([&] { return controller->status() == VpnStatus::connected; }));
    api.release();
  }
  const int disconnects = host.count("disconnect");
  pumpFor(500);

  const AppController& c = *controller;
  EXPECT_EQ(host.count("disconnect"), disconnects);
  EXPECT_FALSE(c.errorMessage());
  EXPECT_FALSE(c.sessionKicked() || c.showSessionPreemptDialog());
  if (kind == Late::transport) {
    EXPECT_EQ(c.status(), VpnStatus::disconnected);
    EXPECT_FALSE(c.dataTransport()) << c.dataTransport()->toStdString();
  } else {
    expectOnB();
    EXPECT_EQ(c.status(), VpnStatus::connected);
    ASSERT_TRUE(c.zuInfo());
    EXPECT_EQ(c.zuInfo()->serviceName, service.name);
  }
}

const LateCase kLateCases[] = {
    {"ServiceInformationRefresh", Late::refresh},
    {"HeartbeatWithForceDisconnect", Late::heartbeat},
    {"TransportAfterTheDisconnectedEvent", Late::transport},
};
INSTANTIATE_TEST_SUITE_P(Answers, LateAnswerTest, ::testing::ValuesIn(kLateCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
