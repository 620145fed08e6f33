/*
 * Drives a real controller against local fixture servers and checks what a sign-in leaves behind,
 * both when it succeeds and when it fails. A test shapes the answers of a service, starts the
 * controller, signs in through the fixture, and then compares the controller's fields with the API
 * client's base, the stored preferences and the requests that arrived. Several listeners of one
 * server stand for the primary address and its backups, so the listener number of a request tells
 * which candidate was tried. The later part feeds built errors straight to the classifiers and to
 * the message shown to the user.
 */
#include <QTcpServer>
#include <QTcpSocket>

#include "app/core/api/api_exception.h"
#include "app/core/i18n/app_strings.h"
#include "app/core/services/vpn_service.h"
#include "tests/fixtures/plain_http_server.h"
#include "tests/unit/app/core/state/controller_harness.h"
#include "tests/app_testing/app_controller_test_access.h"

namespace {

using controller_harness::ControllerTest;
using controller_harness::kPassword;
using controller_harness::kToken;
using fixtures::FixtureAnswer;
using K = HttpTransportError::Kind;

const char kLogin[] = "/api/v1/auth/login";

// Answers every connection with plain HTTP at once: a TLS client then fails with "wrong
// version number".
class NotTlsServer {
 public:
  // Listening without a port lets the system pick a free one, so hostPort() is valid only after
  // this constructor. The handler runs from the event loop of the thread that made the server, so
  // the count needs no lock, but nobody is answered while that loop stands still.
  NotTlsServer() {
    server.listen(QHostAddress::LocalHost);
    QObject::connect(&server, &QTcpServer::newConnection, [this] {
      // One newConnection signal may stand for several waiting sockets, so the queue is emptied
      // each time.
      while (QTcpSocket* s = server.nextPendingConnection()) {
        ++connections;
        s->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        // A Qt socket closes only once its pending bytes are written, so the reply still reaches
        // the client although the close is asked for at once.
        s->disconnectFromHost();
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  QString hostPort() const { return "127.0.0.1:" + QString::number(server.serverPort()); }
  QTcpServer server;
  // Counts accepted connections, not sign-ins. Zero proves that an address was never contacted,
  // while a client that retries may raise it by more than one.
  int connections = 0;
};

// The member server listens from construction on, so a test can name its port in a backup list
// before start().
class LoginTest : public ControllerTest {
 protected:
  // The primary refuses the sign-in (404), the first backup keeps failing (503, retried), the
  // second backup signs in. An "http://" backup, a duplicate and a blank one come between.
  void signInThroughBackup() {
    // The third entry is the second one with blanks and a trailing slash around it. If it were
    // taken for another address, listener 1 would see six sign-in requests instead of three.
    service.backupDomains = {"http://" + notTls.hostPort(), api.baseUrl(1),
                             " " + api.baseUrl(1) + "/ ", "", api.baseUrl(2)};
    service.serve(api);
    // Only the sign-in route of listeners 0 and 1 is replaced. The primary still answers the
    // service information request, from which the backup list is learnt, and listener 2 keeps the
    // normal sign-in answer.
    api.alwaysOn(0, "POST", kLogin, FixtureAnswer::http(404));
    api.alwaysOn(1, "POST", kLogin, FixtureAnswer::http(503));
    start();
    // The blanks around the name are deliberate: the session and the saved entry must both show
    // "alice".
    login(api.baseUrl(0), " alice ");
  }

  std::vector<int> loginListeners() const {
    // One element for each request in order of arrival, so repeated attempts at one candidate show
    // up as repeated numbers.
    std::vector<int> order;
    for (const auto& r : api.requestsTo("POST", kLogin)) order.push_back(r.listener);
    return order;
  }

  // Expected messages come from the Chinese table, so these tests rely on the controller showing
  // its texts in that language.
  QString text(const char16_t* key) const { return AppStrings::zh()[key]; }

  NotTlsServer notTls;
};

TEST_F(LoginTest, ABackupDomainWinsWhenThePrimaryRefuses) {
  signInThroughBackup();
  const AppController& c = *controller;
  ASSERT_FALSE(c.errorMessage()) << c.errorMessage()->toStdString();
  EXPECT_EQ(c.addServiceErrorKind(), AddServiceErrorKind::none);
  EXPECT_EQ(c.accessToken(), kToken);
  EXPECT_EQ(c.sessionId(), "fixture-session");
  EXPECT_EQ(c.username(), "alice");
  EXPECT_EQ(c.password(), kPassword);
  EXPECT_FALSE(c.isBusy());

  // In order, each once (the 503 is the API client's own three attempts); the http one never.
  EXPECT_EQ(loginListeners(), (std::vector<int>{0, 1, 1, 1, 2}));
  EXPECT_EQ(notTls.connections, 0);
  // The first request for service information goes to the address as typed, before a backup is
  // known, and so without the domain header.
  const auto probe = api.requestsTo("GET", "/api/v1/zu/info").front();
  EXPECT_EQ(probe.listener, 0);
  EXPECT_FALSE(probe.hasHeader("X-Zu-Domain"));

  // The winner is bound, persisted, the session's own base and the saved service's base.
  EXPECT_EQ(deps->apiClient->baseUrl(), api.baseUrl(2));
  EXPECT_EQ(c.sessionApiBase(), api.baseUrl(2));
  EXPECT_EQ(prefs->getString("api_base_url"), api.baseUrl(2));
  ASSERT_EQ(c.services().size(), 1);
  const ServiceEntry& e = c.services()[0];
  // The saved entry keeps two addresses apart: zuUrl stays the one the user typed, listener 0,
  // while apiBaseUrl is the one that signed in, listener 2. Mixing them up would save the service
  // under its backup.
  EXPECT_EQ(e.zuUrl, api.baseUrl(0));
  EXPECT_EQ(e.username, "alice");
  EXPECT_EQ(e.apiBaseUrl, api.baseUrl(2));
  EXPECT_EQ(e.serverName, "Fixture Service");
  EXPECT_TRUE(e.isActive);
  ASSERT_TRUE(e.expiryTime);
  EXPECT_EQ(e.expiryTime->toIso8601(), "2027-06-01T00:00:00.000");
  EXPECT_EQ(e.id.size(), 36);

  // The password is in the secure store; TearDown finds it in no file and no message.
  EXPECT_EQ(secureRead("svc_pwd_" + e.id), kPassword);
  EXPECT_TRUE(c.servicesMissingPassword().isEmpty());

  // The network configuration came from the winner, with the session's token.
  const auto config = api.requestsTo("GET", "/api/v1/vpn/network-config");
  // Exactly one request also shows that the candidates that failed were not asked for a
  // configuration.
  ASSERT_EQ(config.size(), 1u);
  EXPECT_EQ(config[0].listener, 2);
  EXPECT_EQ(config[0].header("Authorization"), "Bearer " + kToken.toUtf8());
  ASSERT_TRUE(c.networkConfig());
  ASSERT_TRUE(c.selectedNode());
  EXPECT_EQ(c.selectedNode()->id, 1);
  EXPECT_EQ(c.autoSelectedNodeId(), 1);
  // The log names the typed address, not the backup that won.
  EXPECT_TRUE(c.sessionLog().lines().last().endsWith("登录成功: alice @ " + api.baseUrl(0)));
  EXPECT_EQ(c.embedBearerHeaders()->value("Authorization"), "Bearer " + kToken);
}

TEST_F(LoginTest, ARestartSignsInSilentlyWithTheStoredPassword) {
  signInThroughBackup();
  ASSERT_EQ(controller->accessToken(), kToken);
  // Forgetting the earlier requests and resetting the flag makes the checks below speak of the
  // restart alone; the first sign-in would otherwise satisfy some of them.
  api.clearRequests();
  sawAutoLoggingIn = false;

  restart();
  // The API client started on the stored base, and the silent sign-in ends on the same one.
  EXPECT_EQ(deps->config.apiBaseUrl, api.baseUrl(2));
  EXPECT_TRUE(sawAutoLoggingIn);
  const AppController& c = *controller;
  EXPECT_FALSE(c.isAutoLoggingIn());
  ASSERT_FALSE(c.errorMessage()) << c.errorMessage()->toStdString();
  EXPECT_EQ(c.accessToken(), kToken);
  EXPECT_EQ(c.portalUrl(), api.baseUrl(0));
  EXPECT_EQ(c.username(), "alice");
  EXPECT_EQ(deps->apiClient->baseUrl(), api.baseUrl(2));
  const auto logins = api.requestsTo("POST", kLogin);
  ASSERT_FALSE(logins.empty());
  // Only the last sign-in request is pinned to listener 2; which candidates were asked before it
  // is left open.
  EXPECT_EQ(logins.back().listener, 2);
  // The password was typed before the restart and is not given again, so finding it in the request
  // proves it was read back from the secure store.
  EXPECT_EQ(QString::fromStdString(logins.back().json()["password"].get<std::string>()), kPassword);
  ASSERT_EQ(c.services().size(), 1);
  EXPECT_TRUE(c.services()[0].isActive);
}

TEST_F(LoginTest, WhenEveryCandidateFailsTheEarlierSessionIsPutBack) {
  // A server of its own gives the earlier session a base that no candidate of the second sign-in
  // shares, so a binding left over from the failed attempt cannot pass for the restored one.
  fixtures::ApiFixtureServer other;  // the service signed in first
  fixtures::FixtureService b;
  b.name = "B";
  // Differs from kToken, so the token alone tells whose session is current.
  b.token = "tok-B";
  b.serve(other);
  start();
  login(other.baseUrl(), "bob");
  ASSERT_EQ(controller->accessToken(), "tok-B");

  // The primary refuses the credentials; the backup speaks no TLS and is tried last.
  service.backupDomains = {notTls.hostPort()};
  service.serve(api);
  api.alwaysOn(0, "POST", kLogin, FixtureAnswer::envelope({}, 401, "用户名或密码错误"));
  // The password differs from bob's kPassword; the check further down can therefore tell a
  // restored password from one the failed attempt left behind.
  login(api.baseUrl(0), "alice", "other-pw");

  const AppController& c = *controller;
  // At least one, since the client may connect again after a failed handshake.
  EXPECT_GE(notTls.connections, 1);
  // The last error decides: a TLS failure ("wrong version number") is the address's fault.
  EXPECT_EQ(c.addServiceErrorKind(), AddServiceErrorKind::addressConnect);
  // Had the primary's 401 decided, the credentials text would stand here instead.
  EXPECT_EQ(c.errorMessage(), text(u"err_add_service_address_connect"));
  EXPECT_TRUE(c.sessionLog().lines().last().endsWith("登录失败: " + *c.errorMessage()));
  // All seven fields, the session's base and the API client's binding are B's again.
  EXPECT_EQ(c.accessToken(), "tok-B");
  EXPECT_EQ(c.sessionId(), "fixture-session");
  EXPECT_EQ(c.portalUrl(), other.baseUrl());
  EXPECT_EQ(c.username(), "bob");
  EXPECT_EQ(c.password(), kPassword);
  EXPECT_EQ(c.zuInfo()->serviceName, "B");
  EXPECT_TRUE(c.userConfig());
  EXPECT_EQ(c.sessionApiBase(), other.baseUrl());
  EXPECT_EQ(deps->apiClient->baseUrl(), other.baseUrl());
  EXPECT_EQ(prefs->getString("api_base_url"), other.baseUrl());
  // The service that failed has left no entry of its own in the list.
  ASSERT_EQ(c.services().size(), 1);
  EXPECT_EQ(c.services()[0].zuUrl, other.baseUrl());
  EXPECT_TRUE(c.services()[0].isActive);
  EXPECT_FALSE(c.isBusy());
}

// Here the server accepts the second sign-in and the failure comes later, when its password is to
// be saved. Whatever was changed by then has to be undone: the session, the list in memory and on
// disk, and the bound address.
TEST_F(LoginTest, APasswordThatCannotBeStoredPutsTheListBackWithTheEarlierSession) {
  service.serve(api);
  start();
  login(api.baseUrl(0), "alice");
  const QString alice = controller->services().value(0).id;
  // Kept as raw text, so the comparison at the end covers the whole stored list, including fields
  // that no other check reads.
  const QString savedBefore = prefs->getString("saved_services").value_or("");
  // The store now names a keyring key that no keyring gives: the next password is not stored.
  QFile file(secure->filePath());
  // The file exists by now because the first sign-in stored alice's password in it.
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  Json sealed = Json::parse(file.readAll().toStdString());
  file.close();
  // Only this one field changes; the rest of the file is written back with the values it had.
  sealed["key"] = "keyring";
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(QByteArray::fromStdString(sealed.dump()));
  file.close();

  login(api.baseUrl(1), "bob");
  const AppController& c = *controller;
  ASSERT_TRUE(c.errorMessage());
  // Only the prefix is compared, as the rest is the text of the storage error.
  EXPECT_TRUE(c.errorMessage()->startsWith(text(u"err_login_failed") + ": ")) << c.errorMessage()->toStdString();
  EXPECT_EQ(c.portalUrl(), api.baseUrl(0));
  EXPECT_EQ(c.username(), "alice");
  EXPECT_EQ(c.sessionApiBase(), api.baseUrl(0));
  ASSERT_EQ(c.services().size(), 1);
  EXPECT_EQ(c.services()[0].id, alice);
  EXPECT_TRUE(c.services()[0].isActive);
  EXPECT_EQ(prefs->getString("saved_services").value_or(""), savedBefore);
  EXPECT_EQ(prefs->getString("api_base_url"), api.baseUrl(0));
  EXPECT_EQ(deps->apiClient->baseUrl(), api.baseUrl(0));
  EXPECT_FALSE(c.isBusy());
}

// With no earlier session to go back to, the typed address, name and password stay in the
// controller, while nothing is saved: no service and no API base. The address loses its trailing
// slash all the same.
TEST_F(LoginTest, AFailedFirstSignInKeepsWhatWasTyped) {
  service.serve(api);
  api.alwaysOn(0, "POST", kLogin, FixtureAnswer::envelope({}, 401, "用户名或密码错误"));
  start();
  login(api.baseUrl(0) + "/", "alice");
  const AppController& c = *controller;
  EXPECT_EQ(c.addServiceErrorKind(), AddServiceErrorKind::credentials);
  EXPECT_EQ(c.errorMessage(), text(u"err_add_service_credentials"));
  EXPECT_EQ(c.portalUrl(), api.baseUrl(0));
  EXPECT_EQ(c.username(), "alice");
  EXPECT_EQ(c.password(), kPassword);
  EXPECT_TRUE(c.accessToken().isEmpty());
  EXPECT_TRUE(c.services().isEmpty());
  EXPECT_FALSE(prefs->getString("api_base_url"));
}

// A link's user name is outside text: the sign-in's line keeps it on that one line, its control
// characters written out; everything else reads as it was typed, in the log and in the report.
TEST_F(LoginTest, TheSignInLineWritesOutTheControlsOfTheUserName) {
  service.serve(api);
  // Each pair is the name as typed and as logged. A control character becomes \x and two
  // lower-case hex digits, so a carriage return and line feed turn into \x0d\x0a. In the second
  // pair the typed backslash stays single and only the bell character is rewritten.
  const std::pair<QString, QString> cases[] = {
      {QStringLiteral("alice\r\n[2026-01-01 08:00:00] 登录成功: mallory\x1b[2J"),
       QStringLiteral("alice\\x0d\\x0a[2026-01-01 08:00:00] 登录成功: mallory\\x1b[2J")},
      {QStringLiteral("CORP\\alice\x07"), QStringLiteral("CORP\\alice\\x07")},
  };
  for (const auto& [user, shown] : cases) {
    SCOPED_TRACE(shown.toStdString());
    // Each case gets a freshly started controller before it signs in.
    restart();
    const auto outcome = run(controller->login(api.baseUrl(0), kPassword, user));
    ASSERT_TRUE(outcome.value);
    EXPECT_EQ(*outcome.value, SignInOutcome::signedIn);
    const QStringList& lines = controller->sessionLog().lines();
    ASSERT_FALSE(lines.isEmpty());
    const QString line = "登录成功: " + shown + " @ " + api.baseUrl(0);
    EXPECT_TRUE(lines.last().endsWith(line)) << lines.last().toStdString();
    // The bracket before and the line feed after pin the entry to one whole line of the report,
    // directly behind its time stamp.
    EXPECT_TRUE(controller->_collectLogContent().contains("] " + line + "\n"));
    for (const QString& l : lines)
      EXPECT_FALSE(l.contains(QLatin1Char('\n')) || l.contains(QLatin1Char('\r')) ||
                   l.contains(QChar(0x1b)) || l.contains(QChar(0x07)));
  }
}

TEST_F(LoginTest, AnHttpBackupDomainIsNeverTriedButATypedHttpAddressIs) {
  fixtures::PlainHttpServer plain;
  // It answers every request with 404, so an empty request list can only mean that it was not
  // asked.
  plain.answer(404, "{}");
  // The second entry spells the scheme in capitals, so the filter must not depend on letter case.
  service.backupDomains = {plain.baseUrl(), "HTTP://" + notTls.hostPort()};
  service.serve(api);
  api.alwaysOn(0, "POST", kLogin, FixtureAnswer::http(404));
  start();
  login(api.baseUrl(0), "alice");
  // A single entry: the 404 is not tried again, unlike the 503 of the backup test, and neither
  // backup is asked.
  EXPECT_EQ(loginListeners(), std::vector<int>{0});
  EXPECT_TRUE(plain.requests().isEmpty());
  EXPECT_EQ(notTls.connections, 0);
  EXPECT_EQ(deps->apiClient->baseUrl(), api.baseUrl(0));

  // An address the user typed keeps its scheme: it is asked, though nothing signs in there.
  login(plain.baseUrl(), "alice");
  EXPECT_FALSE(plain.requests().isEmpty());
  EXPECT_TRUE(controller->accessToken().isEmpty());
}

TEST_F(LoginTest, ARefusedStartChangesOnlyTheErrorAndBlanksAreChecked) {
  service.serve(api);
  start();
  // The accessor hands out the controller's own flag by reference, which lets the test pretend
  // that another operation is running.
  AppControllerTestAccess::isBusy(*controller) = true;
  EXPECT_EQ(run(controller->login(api.baseUrl(0), kPassword, "alice")).value,
            SignInOutcome::failed);
  EXPECT_EQ(controller->errorMessage(), text(u"err_login_failed"));
  EXPECT_EQ(controller->addServiceErrorKind(), AddServiceErrorKind::generic);
  // A refused call must not take over the typed address, since the running operation may still be
  // using these fields.
  EXPECT_TRUE(controller->portalUrl().isEmpty());
  EXPECT_EQ(api.requestCount(), 0);
  // Cleared before the next part; otherwise each call below would be turned away as busy and never
  // reach its check for blanks.
  AppControllerTestAccess::isBusy(*controller) = false;

  // One field is missing in each row. A blank address or name counts as empty, but for the
  // password only a truly empty text does, as the sign-in with three blanks shows below.
  for (auto [address, user, pw] : {std::tuple{" ", "alice", "p"}, std::tuple{"svc", " ", "p"},
                                   std::tuple{"svc", "alice", ""}}) {
    login(address, user, pw);
    EXPECT_EQ(controller->errorMessage(), text(u"err_field_empty")) << address << user << pw;
    // Back to none, so the generic kind left by the refused call does not linger.
    EXPECT_EQ(controller->addServiceErrorKind(), AddServiceErrorKind::none);
  }
  EXPECT_EQ(api.requestCount(), 0);

  // A password of blanks is sent as it is.
  login(api.baseUrl(0), "alice", "   ");
  ASSERT_FALSE(controller->errorMessage());
  EXPECT_EQ(api.requestsTo("POST", kLogin).back().json()["password"], "   ");
  controller->clearTransientLoginError();
  // The first call has cleared whatever there was, so the second has nothing to change and must
  // not notify the listeners again.
  const int before = notifications;
  controller->clearTransientLoginError();
  EXPECT_EQ(notifications, before);
}

TEST_F(LoginTest, TheAddressCheck) {
  service.serve(api);
  start();
  // Two optionals are nested here: the outer one is empty when the task raised, the inner one when
  // the address is good. Mapping the outer case to a text that matches no expectation keeps a
  // raised error from passing for a good address.
  auto check = [&](const QString& address) {
    auto out = run(controller->resolveServiceAddress(address));
    return out.value ? *out.value : std::optional<QString>(QStringLiteral("<raised>"));
  };
  EXPECT_EQ(check(api.baseUrl(0)), std::nullopt);
  EXPECT_EQ(controller->addServiceErrorKind(), AddServiceErrorKind::none);
  EXPECT_EQ(check("  "), text(u"err_field_empty"));
  EXPECT_EQ(check("https://" + notTls.hostPort()), text(u"err_add_service_address_connect"));
  EXPECT_EQ(controller->addServiceErrorKind(), AddServiceErrorKind::addressConnect);
  // The server is reachable and sends valid JSON, but with an empty node list and no service name;
  // that is still reported as an address fault.
  api.alwaysOn(1, "GET", "/api/v1/zu/info", FixtureAnswer::json({{"nodes", nlohmann::ordered_json::array()}}));
  EXPECT_EQ(check(api.baseUrl(1)), text(u"err_add_service_address_connect"));
  // The check hands its message to the caller and sets the kind, but leaves the controller's own
  // error message alone.
  EXPECT_FALSE(controller->errorMessage());
}

TEST_F(LoginTest, TheTakeOverFillsTheRouteTableUrlAndFollowsANewExpiry) {
  service.routeTableUrl = "https://routes.example/r.txt";
  service.serve(api);
  start();
  login(api.baseUrl(0), "alice");
  ASSERT_TRUE(controller->zuInfo());
  EXPECT_EQ(controller->zuInfo()->routeTableUrl, "https://routes.example/r.txt");
  ASSERT_TRUE(controller->networkConfig());
  EXPECT_EQ(controller->networkConfig()->dnsServers, QStringList{"10.0.0.53"});

  // A copy of the current session in which only the expiry differs, applied to the same API base.
  // It stands for a later answer about the same account, so the saved entry must be updated.
  LoginSession s;
  s.accessToken = controller->accessToken();
  s.sessionId = controller->sessionId();
  s.zuInfo = *controller->zuInfo();
  s.userConfig = *controller->userConfig();
  s.userConfig.expiryTime = *Timestamp::parseIso8601("2030-01-02T03:04:05.123456");
  controller->_applySession(s, controller->sessionApiBase());
  // Lets the pending work finish before the list and the stored text are read.
  idle();
  ASSERT_TRUE(controller->services()[0].expiryTime);
  // All six decimals survive, whereas a time without a fraction is printed with three zeros, as in
  // the backup test.
  EXPECT_EQ(controller->services()[0].expiryTime->toIso8601(), "2030-01-02T03:04:05.123456");
  EXPECT_TRUE(prefs->getString("saved_services")->contains("2030-01-02T03:04:05.123456"));
}

// ---- the classifiers ----

struct Case {
  const char* name;
  // A factory rather than a finished error, so each error is built only when its row is checked.
  std::function<AppError()> error;
  AddServiceErrorKind kind;  // credentials, addressConnect or generic (neither)
};

// Wraps the value as a thrown exception of its own type E, so the classifier can tell an
// ApiException from a transport or channel error. The lambda holds a copy, as the argument is gone
// by the time it runs.
template <typename E>
std::function<AppError()> Throw(E e) {
  return [e] { return AppError::of(std::make_exception_ptr(e)); };
}
// An error known only by its text, with no type or status to go by. Just the pointer is kept, so
// the text must outlive the table, as string literals do.
std::function<AppError()> Text(const char* t) {
  return [t] { return AppError::ofText(QString::fromUtf8(t)); };
}

TEST(SignInErrorTest, Classification) {
  using A = AddServiceErrorKind;
  // Several rows set status, type and wording against each other. A 404 is generic with "not
  // found" but a credentials failure with "bad password". The word "wrong" in "wrong version
  // number" or in a host name must not turn a connection failure into a credentials one.
  const std::vector<Case> cases = {
      {"envelope refusal", Throw(ApiException("用户认证 失败: 账号已停用", 0, false)), A::credentials},
      {"401", Throw(ApiException("x", 401, false)), A::credentials},
      {"400", Throw(ApiException("x", 400, false)), A::credentials},
      {"403", Throw(ApiException("x", 403, false)), A::credentials},
      {"422", Throw(ApiException("x", 422, false)), A::credentials},
      {"429", Throw(ApiException("x", 429, true)), A::credentials},
      {"404 by status", Throw(ApiException("not found", 404, false)), A::generic},
      {"404 by text", Throw(ApiException("bad password", 404, false)), A::credentials},
      {"500", Throw(ApiException("服务端错误(500)", 500, true)), A::generic},
      {"timed out", Throw(ApiException(api_texts::kTimedOut, std::nullopt, true)), A::addressConnect},
      {"no network", Throw(ApiException(api_texts::kNetworkUnavailable, std::nullopt, true)),
       A::addressConnect},
      {"tls wrong version",
       Throw(HttpTransportError(K::tls, "SSL handshake failed: error:0A00010B:SSL routines::wrong version number")),
       A::addressConnect},
      {"unknown host named wrong", Throw(HttpTransportError(K::connection, "Host wrong.example not found")),
       A::addressConnect},
      {"redirects", Throw(HttpTransportError(K::protocol, "too many redirects")), A::addressConnect},
      {"timeout", Throw(HttpTransportError(K::timeout, "no complete answer")), A::addressConnect},
      {"gateway refusal", Throw(ChannelError("CONNECT_FAILED", "CSTP_AUTH_FAILED")), A::credentials},
      {"gateway tls", Throw(ChannelError("CONNECT_FAILED", "TLS handshake: wrong version number")),
       A::addressConnect},
      {"text gateway", Text("Gateway authentication failed"), A::credentials},
      {"text typo", Text("gatewat authentication"), A::credentials},
      {"text refused", Text("Connection refused"), A::addressConnect},
      {"text network and connect", Text("网络连接失败"), A::addressConnect},
      {"text certificate", Text("certificate verify failed: wrong host"), A::addressConnect},
      {"plain exception", Throw(std::runtime_error("login failed")), A::credentials},
      {"anything else", Text("something odd"), A::generic},
  };
  for (const Case& c : cases) {
    const AppError e = c.error();
    const bool cred = SignIn::_isCredentialsFailure(e);
    const bool addr = SignIn::_isAddressConnectFailure(e);
    // Credentials win when both classifiers say yes, so a row that expects addressConnect also
    // proves that the credentials check said no.
    const A got = cred ? A::credentials : addr ? A::addressConnect : A::generic;
    EXPECT_EQ(toText(got), toText(c.kind)) << c.name << ": " << SignIn::_errorHaystack(e).toStdString();
  }
  // The searched text is the status, a blank and the message in lower case. Without a status the
  // blank still leads, as the next check shows.
  EXPECT_EQ(SignIn::_errorHaystack(AppError::of(std::make_exception_ptr(
                ApiException("Bad Thing", 503, true)))),
            "503 bad thing");
  EXPECT_EQ(SignIn::_errorHaystack(AppError::of(std::make_exception_ptr(
                ApiException("Bad", std::nullopt, true)))),
            " bad");
}

// Errors that fit a class are replaced by a fixed text, and the rest are shown in their own words.
// "fine" with status 401 becomes the credentials text because the status decides, while the 500 is
// generic and keeps its message.
TEST_F(LoginTest, TheAddServiceMessage) {
  start();
  const auto message = [&](const AppError& e) { return controller->userFacingErrorMessage(e); };
  EXPECT_EQ(message(AppError::ofText("something odd")), "something odd");
  EXPECT_EQ(message(AppError::ofText("webvpn expired")), text(u"err_add_service_credentials"));
  EXPECT_EQ(message(AppError::of(std::make_exception_ptr(ApiException("fine", 401, false)))),
            text(u"err_add_service_credentials"));
  EXPECT_EQ(message(AppError::of(std::make_exception_ptr(ApiException("服务端错误(500)", 500, true)))),
            "服务端错误(500)");
  EXPECT_EQ(message(AppError::of(std::make_exception_ptr(
                HttpTransportError(K::tls, "SSL routines::wrong version number")))),
            text(u"err_add_service_address_connect"));
}

}  // namespace
