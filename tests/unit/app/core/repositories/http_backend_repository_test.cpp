/*
 * Checks HttpBackendRepository against a local fixture server, from sign-in through heartbeat,
 * version check, refresh and log upload to the service probe. Two plain tests first call the
 * backend_answers helpers directly, for the envelope rules and the redaction of node diagnostics.
 * The other tests share a fixture that chains server, manual clock, ApiClient and repository: each
 * registers answers by method and path, runs the coroutines, then compares results and mostly also
 * the recorded requests. The recurring question is which endpoints accept an answer both bare and
 * in a code/msg/data envelope, and which failures surface as ApiException, as JsonTypeError or not
 * at all.
 */
#include "app/core/repositories/http_backend_repository.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "app/core/repositories/backend_answers.h"
#include "tests/app_testing/manual_scheduler.h"
#include "tests/fixtures/api_fixture_server.h"
#include "tests/fixtures/task_outcome.h"
#include "tests/fixtures/test_trust_store.h"

namespace {

using fixtures::ApiFixtureServer;
using fixtures::FixtureAnswer;
using fixtures::RunTask;
using fixtures::StartedTask;

// The two private keys carry different texts so that a test can tell which one was read: sign-in
// expects SECRET-NESTED, so the key under userinfo wins over the top-level one. The port is text
// here and still has to come out as the number 8443.
const Json kNode = Json::parse(R"({"id": 7, "name": "东京", "url": "tk.example", "protocol": "WireGuard",
  "port": "8443", "public_key": "srvpub", "dns": "10.0.0.53",
  "userinfo": {"wireguard": [{"privatekey": "SECRET-NESTED", "ipaddress": "10.8.0.2"}]},
  "client_private_key": "SECRET-TOP"})");

// Two values come in loose forms that the parser has to accept: the interval 45.9 is cut to 45,
// not rounded to 46, and the single text in backup_domains becomes a list of one.
const Json kInfo = Json{{"service_name", "演示服务"}, {"nodes", Json::array({kNode})},
                        {"heartbeat_interval", 45.9}, {"backup_domains", "b.example"}};

// ---- the envelope ----

TEST(HttpBackendRepositoryEnvelopeTest, Table) {
  // A row sets either data or message. A null data selects the branch that expects an exception,
  // and status is compared only there.
  struct Case {
    const char* answer;
    const char* data;     // the unwrapped data, or nullptr when it raises
    const char* message;  // the ApiException's message
    int status = 0;
  };
  // A missing or null code counts as success, and a fractional one is cut first, so 200.9 passes
  // as 200. Missing data, or data that is not an object such as [1], unwraps to {}. Code 0 is a
  // failure like 401 or 500. The error text ends with msg, or with the code when there is no msg;
  // a numeric msg is printed as JSON, hence "5.0".
  const std::vector<Case> cases = {
      {R"({"code": 200, "msg": "ok", "data": {"a": 5.0}})", R"({"a":5.0})", nullptr},
      {R"({"data": {"a": 1}})", R"({"a":1})", nullptr},
      {R"({"msg": "no data"})", "{}", nullptr},
      {R"({"code": null, "data": [1]})", "{}", nullptr},
      {R"({"code": 200.9, "data": {"b": true}})", R"({"b":true})", nullptr},
      {R"({"code": 401, "msg": "密码错误"})", nullptr, "用户认证 失败: 密码错误", 401},
      {R"({"code": 500})", nullptr, "用户认证 失败: 500", 500},
      {R"({"code": 0, "msg": 5.0, "data": {}})", nullptr, "用户认证 失败: 5.0", 0},
  };
  for (const auto& c : cases) {
    const Json answer = Json::parse(c.answer);
    if (c.data) {
      // Comparing the dumped text also checks the form of numbers: as Json values 5 and 5.0 are
      // equal, but here 5.0 has to stay 5.0.
      EXPECT_EQ(backend_answers::_unwrapData(answer, "用户认证").dump(), c.data) << c.answer;
      continue;
    }
    try {
      backend_answers::_unwrapData(answer, "用户认证");
      ADD_FAILURE() << c.answer << " did not raise";
    } catch (const ApiException& e) {
      EXPECT_EQ(e.message, QString::fromUtf8(c.message));
      EXPECT_EQ(e.statusCode, c.status);
      // A refusal inside the envelope is the service's decision, so the exception must not be
      // marked as worth another attempt.
      EXPECT_FALSE(e.retryable);
    }
  }
  // A code in quotes is neither converted to 200 nor reported as a refusal: it is a type error,
  // which callers see as a different exception from ApiException.
  EXPECT_THROW(backend_answers::_unwrapData(Json::parse(R"({"code": "200"})"), "x"),
               JsonTypeError);
}

TEST(HttpBackendRepositoryParseTest, NodeDiagnosticsLeaveOutPrivateKeys) {
  const Json redacted = backend_answers::_redactedNode(kNode);
  const std::string text = redacted.dump();
  // Both sample keys start with SECRET, so one search covers the nested and the top-level place.
  // The address beside the nested key has to survive, which shows that the key is removed and not
  // the whole userinfo entry.
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_NE(text.find("10.8.0.2"), std::string::npos);
  EXPECT_EQ(redacted["name"], "东京");
}

// ---- every endpoint against the fixture server ----

class HttpBackendRepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TBQ_TRUST_TEST_CA_OR_SKIP(fixtures::TestCa::shared());
    ASSERT_TRUE(logDir.isValid());
    // Client and repository get the same manual clock, so the log timestamp, the fallback expiry
    // date and the probe's time limit can be compared with exact values.
    client = std::make_unique<ApiClient>(api.baseUrl(), clock);
    repo = std::make_unique<HttpBackendRepository>(*client, clock, logPath());
  }
  QString logPath() const { return logDir.filePath("app_debug.log"); }

  // The order of these members matters: they are destroyed in reverse, so the repository goes
  // before the client it was built on, and both go before the clock and the server.
  ApiFixtureServer api{TwoListeners()};
  ManualScheduler clock;  // retries would wait on it: none of these requests is retried
  QTemporaryDir logDir;
  std::unique_ptr<ApiClient> client;
  std::unique_ptr<HttpBackendRepository> repo;

  // The second listener gives the server a second base URL, so a test can tell by the listener
  // number which base a request was sent to.
  static ApiFixtureServer::Options TwoListeners() {
    ApiFixtureServer::Options o;
    o.listeners = 2;
    return o;
  }
};

// Follows one sign-in from end to end. The service information is asked for first, without a
// token; the login comes second, also without one; the user configuration comes last and carries
// the token that the login returned. The indexes into reqs below rely on this order.
TEST_F(HttpBackendRepositoryTest, SignInSendsItsThreeRequestsAndKeepsMicroseconds) {
  api.always("GET", "/api/v1/zu/info", FixtureAnswer::json(kInfo));
  api.always("POST", "/api/v1/auth/login",
             FixtureAnswer::envelope({{"access_token", "tok"}, {"expire", 3600}, {"session_id", "s-1"}}));
  // The expiry has six fractional digits, while QDateTime keeps only milliseconds. It can come
  // back unchanged only if the expiry type holds the finer digits itself.
  api.always("GET", "/api/v1/user/config",
             FixtureAnswer::envelope({{"expiry_time", "2026-03-01T10:00:00.123456Z"},
                                      {"wireguard", {{"privatekey", "k"}, {"ipaddress", ""}}}}));
  auto out = RunTask(repo->loginAndCreateSession("https://svc.example", "pa ss", "alice"));
  ASSERT_TRUE(out.value) << (out.error ? "failed" : "");
  const LoginSession& s = *out.value;
  EXPECT_EQ(s.accessToken, "tok");
  EXPECT_EQ(s.sessionId, "s-1");
  EXPECT_EQ(s.zuInfo.domain, "https://svc.example");
  EXPECT_EQ(s.zuInfo.serviceName, "演示服务");
  EXPECT_EQ(s.zuInfo.heartbeatInterval, 45);
  ASSERT_EQ(s.zuInfo.nodes.size(), 1);
  EXPECT_EQ(s.zuInfo.nodes[0].clientPrivateKey, "SECRET-NESTED");
  EXPECT_EQ(s.userConfig.expiryTime.toIso8601(), "2026-03-01T10:00:00.123456Z");
  ASSERT_TRUE(s.userConfig.wireguard);
  EXPECT_EQ(s.userConfig.wireguard->privatekey, "k");

  const auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].header("X-Zu-Domain"), "https://svc.example");
  EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
  const Json body = reqs[1].json();
  std::vector<std::string> keys;
  // The keys are gathered in the order they were sent. Sorted by name, client_nonce would come
  // first, so the comparison below also fixes the order of the body.
  for (const auto& item : body.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"username", "password", "client_nonce"}));
  EXPECT_EQ(body["password"], "pa ss");
  // A UUID written without braces has 32 hex digits and 4 hyphens, which makes 36 characters.
  EXPECT_EQ(body["client_nonce"].get<std::string>().size(), 36u);
  EXPECT_FALSE(reqs[1].hasHeader("Authorization"));
  EXPECT_EQ(reqs[2].path, "/api/v1/user/config");
  EXPECT_EQ(reqs[2].header("Authorization"), "Bearer tok");

  // The node diagnostics reach the app debug log without the private keys.
  QFile log(logPath());
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(log.readAll());
  // The timestamp is the manual clock's start time, so it is the same on every run. The id comes
  // first because the diagnostics keep the order of the service's JSON.
  EXPECT_TRUE(text.startsWith("[2026-01-01 08:00:00.000] _parseNode raw: {\"id\":7")) << text.toStdString();
  EXPECT_FALSE(text.contains("SECRET"));
}

// Runs sign-in over variations of the login and user configuration answers. A refused login ends
// the sign-in with an ApiException, while a user configuration that is refused or unusable does
// not: the session opens with an expiry one year ahead.
TEST_F(HttpBackendRepositoryTest, SignInAnswersWithAndWithoutEnvelope) {
  struct Case {
    const char* name;
    FixtureAnswer login;
    FixtureAnswer userConfig;
    QString token;            // expected; "" = empty
    bool sessionIdIsFresh;    // a new UUID rather than the service's
    QString expiry;           // expected ISO text
    QString error;            // expected ApiException message; empty = success
    int status = 0;
  };
  // The manual clock starts at 2026-01-01 08:00 and 2026 has 365 days, so the fallback of 365 days
  // lands on the same date and time in 2027.
  const QString yearAhead = "2027-01-01T08:00:00.000";
  // The login may name its token access_token or token. In the bare row neither answer has a data
  // member, so both unwrap to {}: the token "lost" is not found and the expiry falls back to a
  // year ahead, although both values were sent at the top level. A session_id that is missing or
  // empty is replaced by a new UUID.
  const std::vector<Case> cases = {
      {"token only", FixtureAnswer::envelope({{"token", "t2"}}),
       FixtureAnswer::envelope({{"expiry_time", "2026-05-05T05:05:05"}}), "t2", true,
       "2026-05-05T05:05:05.000", ""},
      {"bare login: no data", FixtureAnswer::json({{"access_token", "lost"}}),
       FixtureAnswer::json({{"expiry_time", "2026-05-05T05:05:05"}}), "", true, yearAhead, ""},
      {"user config 400", FixtureAnswer::envelope({{"access_token", "a"}, {"session_id", ""}}),
       FixtureAnswer::http(400), "a", true, yearAhead, ""},
      {"user config refused", FixtureAnswer::envelope({{"access_token", "a"}}),
       FixtureAnswer::envelope({}, 403, "no"), "a", true, yearAhead, ""},
      {"refused with msg", FixtureAnswer::envelope({}, 401, "用户名或密码错误"), FixtureAnswer::http(404),
       "", false, "", "用户认证 失败: 用户名或密码错误", 401},
      {"refused without msg", FixtureAnswer::json({{"code", 500}}), FixtureAnswer::http(404), "",
       false, "", "用户认证 失败: 500", 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The information is wrapped in an envelope in every row. The checks at the end of the loop
    // depend on that: the name falls back to the domain given at sign-in and the node list stays
    // empty.
    api.queue("GET", "/api/v1/zu/info", {FixtureAnswer::envelope(kInfo)});
    api.queue("POST", "/api/v1/auth/login", {c.login});
    api.queue("GET", "/api/v1/user/config", {c.userConfig});
    auto out = RunTask(repo->loginAndCreateSession("svc.example", "p", "u"));
    if (!c.error.isEmpty()) {
      const auto e = out.errorAs<ApiException>();
      EXPECT_EQ(e.message, c.error);
      EXPECT_EQ(e.statusCode, c.status);
      continue;
    }
    ASSERT_TRUE(out.value);
    EXPECT_EQ(out.value->accessToken, c.token);
    EXPECT_EQ(out.value->sessionId.size(), c.sessionIdIsFresh ? 36 : out.value->sessionId.size());
    EXPECT_EQ(out.value->userConfig.expiryTime.toIso8601(), c.expiry);
    // The service information is never unwrapped at sign-in: an envelope is not the service's.
    EXPECT_EQ(out.value->zuInfo.serviceName, "svc.example");
    EXPECT_TRUE(out.value->zuInfo.nodes.isEmpty());
  }

  api.queue("GET", "/api/v1/zu/info", {FixtureAnswer::json(kInfo)});
  api.queue("POST", "/api/v1/auth/login", {FixtureAnswer::envelope({{"expire", "3600"}})});
  // An expire sent as the text "3600" fails the sign-in with a type error, whereas the number 3600
  // is accepted in the test above. The leniency shown to the user configuration does not extend to
  // the login answer.
  EXPECT_NO_THROW(RunTask(repo->loginAndCreateSession("s", "p", "u")).errorAs<JsonTypeError>());
}

// A 500 is tried again, unlike the 400 in the table above, so this test needs a client whose waits
// really elapse; on the fixture's manual clock they would pend until someone advanced it. Once the
// attempts are used up, the sign-in still succeeds with the fallback expiry and no WireGuard
// settings.
TEST_F(HttpBackendRepositoryTest, AUserConfigThatKeepsFailingStillOpensTheSession) {
  api.always("GET", "/api/v1/zu/info", FixtureAnswer::json(kInfo));
  api.always("POST", "/api/v1/auth/login", FixtureAnswer::envelope({{"token", "t"}}));
  api.always("GET", "/api/v1/user/config", FixtureAnswer::http(500));
  ApiClient realTime(api.baseUrl());  // three attempts, 600 ms of waits
  HttpBackendRepository repository(realTime, Scheduler::system(), QString());
  auto out = RunTask(repository.loginAndCreateSession("svc.example", "p", "u"));
  ASSERT_TRUE(out.value);
  EXPECT_EQ(api.requestsTo("GET", "/api/v1/user/config").size(), 3u);
  const qint64 ahead = QDateTime::currentDateTime().secsTo(out.value->userConfig.expiryTime.dateTime());
  // The expiry was computed from the system clock a moment earlier, so the difference falls
  // slightly short of 365 days; 60 seconds of slack covers a slow run.
  EXPECT_NEAR(ahead, 365 * 24 * 3600, 60);
  EXPECT_FALSE(out.value->userConfig.wireguard);
}

TEST_F(HttpBackendRepositoryTest, ASignInStaysOnTheBaseBoundWhenItStarted) {
  // The delay of 150 ms holds the sign-in in its first request while the base is switched below.
  // The login and user configuration requests are therefore sent after the switch, which is when a
  // wrongly chosen base would show.
  api.queue("GET", "/api/v1/zu/info", {FixtureAnswer::json(kInfo).after(150)}, 0);
  api.always("GET", "/api/v1/zu/info", FixtureAnswer::json(kInfo));
  api.always("POST", "/api/v1/auth/login", FixtureAnswer::envelope({{"token", "tok"}}));
  api.always("GET", "/api/v1/user/config", FixtureAnswer::envelope({}));
  repo->bindApiBase(api.baseUrl(0));
  // RunTask would carry the sign-in to its end before the next line. Starting it and finishing it
  // separately leaves room to rebind in between.
  StartedTask<LoginSession> signIn(repo->loginAndCreateSession("a.example", "p", "u"));
  repo->bindApiBase(api.baseUrl(1));  // the user switches to another service meanwhile
  ASSERT_TRUE(signIn.finish());
  ASSERT_TRUE(signIn.outcome().value);
  ASSERT_EQ(api.requests().size(), 3u);
  for (const auto& r : api.requests()) EXPECT_EQ(r.listener, 0) << r.path.toStdString();

  // The session's later calls name its base; calls without one follow the binding.
  api.always("GET", "/api/v1/vpn/network-config", FixtureAnswer::json(Json::object()));
  // An explicit base wins over the binding, so this call goes to listener 0 although the
  // repository is now bound to listener 1.
  EXPECT_TRUE(RunTask(repo->fetchNetworkConfig("tok", api.baseUrl(0))).value);
  EXPECT_EQ(api.requests().back().listener, 0);
  EXPECT_TRUE(RunTask(repo->fetchNetworkConfig("tok")).value);
  EXPECT_EQ(api.requests().back().listener, 1);
}

// The same configuration has to give the same result bare and wrapped. The mtu 1380.0 is read as
// the integer 1380.
TEST_F(HttpBackendRepositoryTest, NetworkConfigWithAndWithoutEnvelope) {
  const Json config = {{"dns_servers", {"10.0.0.53"}}, {"routes", "https://r.example/t.txt"},
                       {"mtu", 1380.0}, {"nodes", Json::array({kNode})}};
  for (const FixtureAnswer& answer : {FixtureAnswer::json(config), FixtureAnswer::envelope(config)}) {
    api.queue("GET", "/api/v1/vpn/network-config", {answer});
    auto out = RunTask(repo->fetchNetworkConfig("tok"));
    ASSERT_TRUE(out.value);
    EXPECT_EQ(out.value->dnsServers, QStringList{"10.0.0.53"});
    EXPECT_EQ(out.value->routeTableUrl, "https://r.example/t.txt");
    EXPECT_EQ(out.value->mtu, 1380);
    ASSERT_EQ(out.value->nodes.size(), 1);
    EXPECT_EQ(out.value->nodes[0].port, 8443);
    EXPECT_EQ(api.requests().back().header("Authorization"), "Bearer tok");
  }
  api.queue("GET", "/api/v1/vpn/network-config", {FixtureAnswer::envelope({}, 500, "维护中")});
  EXPECT_EQ(RunTask(repo->fetchNetworkConfig("tok")).errorAs<ApiException>().message,
            "网络配置 失败: 维护中");
  // Leniency depends on the field: a node's port may be text, as in kNode, but an mtu sent as
  // "1400" is a type error.
  api.queue("GET", "/api/v1/vpn/network-config", {FixtureAnswer::json({{"mtu", "1400"}})});
  RunTask(repo->fetchNetworkConfig("tok")).errorAs<JsonTypeError>();
}

// Each of the seven rows runs bare and wrapped, 14 heartbeats in all, and both forms must be
// understood alike.
TEST_F(HttpBackendRepositoryTest, HeartbeatWithAndWithoutEnvelope) {
  struct Case {
    Json data;
    HeartbeatReturnType type;
    bool message;
  };
  // An empty answer is a plain confirmation. force_disconnect counts as set for the text "true"
  // and for the number 1. The action is matched with its case, so "Notify" is only a confirmation.
  // A notify without a notification object keeps its type but carries no message.
  const std::vector<Case> cases = {
      {Json::object(), HeartbeatReturnType::confirm, false},
      {{{"force_disconnect", "true"}}, HeartbeatReturnType::forceDisconnect, false},
      {{{"force_disconnect", 1}}, HeartbeatReturnType::forceDisconnect, false},
      {{{"action", "Notify"}}, HeartbeatReturnType::confirm, false},
      {{{"action", "notify"}}, HeartbeatReturnType::notification, false},
      {{{"action", "notify"}, {"notification", {{"id", "n1"}, {"text", "hi"}}}},
       HeartbeatReturnType::notification, true},
      {{{"action", "zu_update"}}, HeartbeatReturnType::zuUpdate, false},
  };
  for (const auto& c : cases) {
    for (bool wrapped : {false, true}) {
      SCOPED_TRACE(c.data.dump() + (wrapped ? " in an envelope" : " bare"));
      api.queue("POST", "/api/v1/vpn/heartbeat",
                {wrapped ? FixtureAnswer::envelope(c.data) : FixtureAnswer::json(c.data)});
      auto out = RunTask(repo->sendHeartbeat("tok", "windows/Debian", "sess-9"));
      ASSERT_TRUE(out.value);
      EXPECT_EQ(out.value->type, c.type);
      EXPECT_EQ(out.value->message.has_value(), c.message);
    }
  }
  const auto req = api.requests().back();
  // The body is compared as text, which fixes the order of the keys as well as their values.
  EXPECT_EQ(req.body, R"({"session_id":"sess-9","device_info":"windows/Debian"})");
  EXPECT_EQ(req.header("Authorization"), "Bearer tok");

  // A missing notification is tolerated in the table above, but one that is present and not an
  // object is a type error.
  api.queue("POST", "/api/v1/vpn/heartbeat",
            {FixtureAnswer::json({{"action", "notify"}, {"notification", "text"}})});
  RunTask(repo->sendHeartbeat("tok", "d", "s")).errorAs<JsonTypeError>();
  api.queue("POST", "/api/v1/vpn/heartbeat", {FixtureAnswer::envelope({}, 401, "expired")});
  EXPECT_EQ(RunTask(repo->sendHeartbeat("tok", "d", "s")).errorAs<ApiException>().message,
            "心跳 失败: expired");
}

TEST_F(HttpBackendRepositoryTest, VersionCheckWithAndWithoutEnvelope) {
  // is_required is accepted as text whatever its case, here "TRUE", unlike the heartbeat's action.
  const Json update = {{"latest_version", "1.2.0"}, {"download_url", "https://d.example/x"},
                       {"is_required", "TRUE"}, {"update_time", 1700000000}};
  for (const FixtureAnswer& answer : {FixtureAnswer::json(update), FixtureAnswer::envelope(update)}) {
    api.queue("GET", "/api/v1/client/version/check", {answer});
    auto out = RunTask(repo->checkVersion("1.1.35+80"));
    // The value is an optional inside an optional: the outer one says that the call ended without
    // an exception, the inner one that there is an update. The left operand has to be checked
    // first, since the right one dereferences it.
    ASSERT_TRUE(out.value && *out.value);
    EXPECT_EQ((*out.value)->latestVersion, "1.2.0");
    EXPECT_TRUE((*out.value)->isRequired);
    EXPECT_EQ((*out.value)->description, std::nullopt);
  }
  const auto req = api.requests().back();
  EXPECT_EQ(req.query, "version=1.1.35+80&apps_type=windows");
  EXPECT_FALSE(req.hasHeader("Authorization"));

  // These four answers are used up in order by the four calls below: code 400 means no update, the
  // running version offered again means no update, code 500 raises ApiException, and a code in
  // quotes raises JsonTypeError.
  api.queue("GET", "/api/v1/client/version/check",
            {FixtureAnswer::json({{"code", 400}, {"msg", "unknown app"}}),
             FixtureAnswer::envelope({{"latest_version", "1.1.35+80"}}),
             FixtureAnswer::envelope({}, 500, "db down"), FixtureAnswer::json({{"code", "200"}})});
  EXPECT_EQ(*RunTask(repo->checkVersion("1.1.35+80")).value, std::nullopt);
  EXPECT_EQ(*RunTask(repo->checkVersion("1.1.35+80")).value, std::nullopt);
  EXPECT_EQ(RunTask(repo->checkVersion("1.1.35+80")).errorAs<ApiException>().message,
            "版本检查 失败: db down");
  RunTask(repo->checkVersion("1.1.35+80")).errorAs<JsonTypeError>();
}

TEST_F(HttpBackendRepositoryTest, RefreshInfoAndLogUpload) {
  api.queue("GET", "/api/v1/zu/info", {FixtureAnswer::json(kInfo), FixtureAnswer::envelope(kInfo)});
  auto bare = RunTask(repo->refreshZuInfo("tok", "svc.example"));
  ASSERT_TRUE(bare.value);
  EXPECT_EQ(bare.value->backupDomains, QStringList{"b.example"});
  EXPECT_EQ(api.requests().back().header("X-Zu-Domain"), "svc.example");
  EXPECT_EQ(api.requests().back().header("Authorization"), "Bearer tok");
  auto wrapped = RunTask(repo->refreshZuInfo("tok", "svc.example"));
  ASSERT_TRUE(wrapped.value);
  EXPECT_EQ(wrapped.value->serviceName, "svc.example");  // read as it is, never unwrapped

  // For a log upload only the HTTP status is looked at, and 404 passes as well. The envelope with
  // code 500 is therefore no error, while the HTTP 403 is.
  api.queue("POST", "/api/v1/client/log/upload",
            {FixtureAnswer::http(404), FixtureAnswer::envelope({}, 500, "ignored"),
             FixtureAnswer::text(403, "forbidden")});
  EXPECT_TRUE(RunTask(repo->uploadLog("tok", "svc.example", "line 1\nline 2", "alice")).value);
  EXPECT_EQ(api.requests().back().body, R"({"username":"alice","log":"line 1\nline 2"})");
  EXPECT_EQ(api.requests().back().header("X-Zu-Domain"), "svc.example");
  EXPECT_TRUE(RunTask(repo->uploadLog("tok", "", "x", "alice")).value);
  // An empty domain leaves the header out instead of sending it with an empty value.
  EXPECT_FALSE(api.requests().back().hasHeader("X-Zu-Domain"));
  EXPECT_EQ(RunTask(repo->uploadLog("tok", "", "x", "alice")).errorAs<ApiException>().statusCode, 403);
}

// The probe reports anything that is not service information as an empty optional, not as an
// exception, so every row expects the outer value to be present and only the inner one varies.
TEST_F(HttpBackendRepositoryTest, ProbeGivesInfoOnlyForServiceInformation) {
  const Json noNodes = {{"service_name", "x"}, {"nodes", Json::array()}};
  struct Case {
    const char* name;
    FixtureAnswer answer;
    bool info;
  };
  // A bare answer needs at least one node to count, while an envelope with code 200 counts even
  // with an empty list. A node id sent as text makes the whole answer unusable. The byte 0xE9
  // alone is not valid UTF-8: as text/plain without a charset it is read as Latin-1, but invalid
  // UTF-8 labelled as JSON is rejected.
  const std::vector<Case> cases = {
      {"bare with nodes", FixtureAnswer::json(kInfo), true},
      {"bare without nodes", FixtureAnswer::json(noNodes), false},
      {"envelope 200 without nodes", FixtureAnswer::envelope(noNodes), true},
      {"envelope code 0", FixtureAnswer::envelope(kInfo, 0), false},
      {"envelope data not an object", FixtureAnswer::json({{"code", 200}, {"data", "x"}}), false},
      {"404", FixtureAnswer::http(404), false},
      {"empty body", FixtureAnswer::http(200), false},
      {"not JSON", FixtureAnswer::text(200, "<html>"), false},
      {"array", FixtureAnswer::text(200, "[1]", "application/json"), false},
      {"node id a text", FixtureAnswer::json({{"nodes", {{{"id", "7"}}}}}), false},
      {"Latin-1 without charset",
       FixtureAnswer::text(200, "{\"service_name\":\"caf\xe9\",\"nodes\":[{}]}", "text/plain"), true},
      {"bad UTF-8 as JSON", FixtureAnswer::text(200, "{\"nodes\":[{}],\"a\":\"\xff\"}", "application/json"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api.queue("GET", "/api/v1/zu/info", {c.answer});
    // The trailing slash and spaces have to be trimmed from the base, or the request would miss
    // the path registered above.
    auto out = RunTask(repo->fetchZuInfo(api.baseUrl() + "/  "));
    ASSERT_TRUE(out.value);
    EXPECT_EQ(out.value->has_value(), c.info);
    const auto req = api.requests().back();
    EXPECT_FALSE(req.hasHeader("X-Zu-Domain"));
    EXPECT_FALSE(req.hasHeader("Authorization"));
  }
  api.queue("GET", "/api/v1/zu/info",
            {FixtureAnswer::text(200, "{\"service_name\":\"caf\xe9\",\"nodes\":[{}]}", "text/plain")});
  auto latin = RunTask(repo->fetchZuInfo(api.baseUrl()));
  ASSERT_TRUE(latin.value && *latin.value);
  // The Latin-1 byte 0xE9 is the letter é, which is C3 A9 in UTF-8.
  EXPECT_EQ((*latin.value)->serviceName, QString::fromUtf8("caf\xc3\xa9"));
  EXPECT_EQ((*latin.value)->domain, api.baseUrl());

  EXPECT_EQ(*RunTask(repo->fetchZuInfo("  ")).value, std::nullopt);
  // This URL has a scheme and a path but no host, so there is nothing to probe; the blank text
  // above ends the same way.
  EXPECT_EQ(*RunTask(repo->fetchZuInfo("https:///x")).value, std::nullopt);

  // One attempt of at most 10 s, then nothing.
  api.queue("GET", "/api/v1/zu/info", {FixtureAnswer::hang()});
  const int before = api.requestCount();
  StartedTask<std::optional<ZuInfo>> slow(repo->fetchZuInfo(api.baseUrl()));
  // The clock may move only after the request has reached the server; advanced earlier, it could
  // run ahead of the time limit it is meant to trigger.
  ASSERT_TRUE(api.waitForRequests(before + 1));
  clock.advance(HttpBackendRepository::kProbeLimitMs - 1);
  // Gives a limit that fired too early the chance to finish the task, so that the check for "not
  // done" one millisecond before the limit means something.
  QCoreApplication::processEvents();
  EXPECT_FALSE(slow.done());
  clock.advance(1);
  ASSERT_TRUE(slow.finish());
  EXPECT_EQ(*slow.outcome().value, std::nullopt);
  // The count is still one above the starting value, so the timed-out probe was not sent a second
  // time.
  EXPECT_EQ(api.requestCount(), before + 1);
}

}  // namespace
