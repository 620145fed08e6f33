/*
 * Exercises ApiClient in two stages: its parsing and header steps as plain calls, then whole
 * requests against a local HTTPS fixture server. A request coroutine is handed to Capture, which
 * stores its result or exception in an Outcome, while ProcessUntil turns the Qt event loop until
 * the awaited condition holds; ErrorOf then takes out the expected exception type. Time is real,
 * stepped by hand to walk through waits and time-outs, or frozen so that a retry could never
 * begin. Outcomes, schedulers and fixture servers are declared before the requests that use them,
 * because they must outlive those requests.
 */
#include "app/core/api/api_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTest>
#include <functional>

#include "app/core/api/api_messages.h"
#include "tests/app_testing/manual_scheduler.h"
#include "tests/fixtures/api_fixture_server.h"
#include "tests/fixtures/test_trust_store.h"

namespace {

using fixtures::ApiFixtureServer;
using fixtures::FixtureAnswer;
using Json = ApiClient::Json;

// Once `done` is true, exactly one of `value` and `error` is set. While it is false neither says
// anything about how the request will end.
struct Outcome {
  bool done = false;
  std::optional<Json> value;
  std::exception_ptr error;
};

// The task is taken by value so that the coroutine's own frame keeps it alive across the
// suspension. `out` is a plain pointer, so the caller's Outcome has to exist until `done` is set.
QCoro::Task<void> Capture(QCoro::Task<Json> task, Outcome* out) {
  try {
    out->value = co_await std::move(task);
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done = true;
}

// The condition is tested before the deadline, so one that already holds succeeds without an event
// being processed. The limit runs in real time, whatever manual clock the client uses, and its
// passing is reported as false for the caller to assert on.
bool ProcessUntil(const std::function<bool()>& ready, int timeoutMs = 10000) {
  QDeadlineTimer deadline(timeoutMs);
  while (!ready()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// Rethrowing lets the catch clauses sort the stored exception by type. Only a match returns; a
// missing error or another std::exception records a failure and then throws, so the caller never
// goes on with a made-up E.
template <typename E>
E ErrorOf(const Outcome& out) {
  EXPECT_TRUE(out.error) << "expected a failure";
  try {
    if (out.error) std::rethrow_exception(out.error);
  } catch (const E& e) {
    return e;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected failure: " << e.what();
  }
  throw std::runtime_error("no such failure");
}

// A port on 127.0.0.1 where nothing listens.
uint16_t ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port field is still zero from the initialisation, which asks the system to pick a free
  // port; getsockname then tells which one it was.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The socket was bound but never set to listen, and after the close nothing holds the port, so a
  // connection to it is refused.
  close(fd);
  return ntohs(a.sin_port);
}

// A manual clock that also notes the interval of every timer started on it.
class NotingScheduler final : public Scheduler {
 public:
  QDateTime now() const override { return clock.now(); }
  qint64 monotonicMs() const override { return clock.monotonicMs(); }
  std::unique_ptr<AppTimer> createTimer() override {
    // The wrapper gets a pointer to `started`, so this scheduler must outlive the timers it hands
    // out.
    return std::make_unique<Timer>(clock.createTimer(), &started);
  }
  ManualScheduler clock;
  std::vector<int> started;

 private:
  class Timer final : public AppTimer {
   public:
    Timer(std::unique_ptr<AppTimer> inner, std::vector<int>* started)
        : inner_(std::move(inner)), started_(started) {}
    void start(int ms, bool singleShot, std::function<void()> onTimeout) override {
      // Noted on every start, also when one timer is started again, so the list shows the order of
      // starts and not the number of timers.
      started_->push_back(ms);
      inner_->start(ms, singleShot, std::move(onTimeout));
    }
    void stop() override { inner_->stop(); }
    bool isActive() const override { return inner_->isActive(); }

   private:
    std::unique_ptr<AppTimer> inner_;
    std::vector<int>* started_;
  };
};

// Each listener has its own base URL, reached as baseUrl(0) and baseUrl(1), and the two count as
// different origins in the redirect tests.
ApiFixtureServer::Options TwoListeners() {
  ApiFixtureServer::Options options;
  options.listeners = 2;
  return options;
}

const ApiClient::Headers kBearer = {{"Authorization", "Bearer tok-123"}};

// ---- pure steps ----

TEST(ApiClientNormalizeTest, Table) {
  const std::vector<std::pair<QString, QString>> cases = {
      {"  vpn.example.com/  ", "https://vpn.example.com"},
      {"http://vpn.example.com", "http://vpn.example.com"},
      {"https://vpn.example.com//", "https://vpn.example.com/"},
      {"HTTPS://vpn.example.com", "https://HTTPS://vpn.example.com"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ApiClient::normalizeBaseUrl(in), want) << in.toStdString();
}

TEST(ApiClientParseTest, AnswersBecomeObjectsOrTheirErrors) {
  // An empty or blank body with a success status counts as an empty object, so callers need no
  // special case for 204.
  EXPECT_EQ(api_messages::_parseJsonResponse(200, ""), Json::object());
  EXPECT_EQ(api_messages::_parseJsonResponse(204, "  \n"), Json::object());
  // 5.0 has to stay a floating-point number on its way through the parser; as an integer it would
  // print as 5.
  EXPECT_EQ(api_messages::_parseJsonResponse(200, " {\"mtu\":5.0} ").dump(), "{\"mtu\":5.0}");
  EXPECT_THROW(api_messages::_parseJsonResponse(200, "not json"), nlohmann::json::parse_error);
  // The parser reports a number beyond a double's range as out_of_range, not as parse_error.
  EXPECT_THROW(api_messages::_parseJsonResponse(200, "{\"mtu\":1e400}"), nlohmann::json::exception);

  struct Case {
    int status;
    QByteArray body;
    QString message;
    bool retryable;
  };
  // A success status with JSON that is no object is an error too. For failures the trimmed body
  // becomes the message, or a text with the status when the body is empty. 429, 500 and 503 are
  // marked retryable, the other statuses here are not. The invalid byte 0xff turns into the
  // replacement character and does not spoil the rest of the text.
  const std::vector<Case> cases = {
      {200, "[1,2]", "响应格式错误：期望JSON对象", false},
      {201, "\"text\"", "响应格式错误：期望JSON对象", false},
      {404, "", "服务端错误(404)", false},
      {503, " busy ", "busy", true},
      {500, "{\"code\":1}", "{\"code\":1}", true},
      {429, "", "服务端错误(429)", true},
      {302, "", "服务端错误(302)", false},
      {101, "", "服务端错误(101)", false},
      {400, "bad \xff byte", QString::fromUtf8("bad \xef\xbf\xbd byte"), false},
  };
  for (const auto& c : cases) {
    try {
      api_messages::_parseJsonResponse(c.status, c.body);
      ADD_FAILURE() << c.status << " did not raise";
    } catch (const ApiException& e) {
      EXPECT_EQ(e.message, c.message) << c.status;
      EXPECT_EQ(e.statusCode, c.status);
      EXPECT_EQ(e.retryable, c.retryable) << c.status;
    }
  }
}

TEST(ApiClientParseTest, ExceptionTextAndHeaders) {
  EXPECT_EQ(ApiException("x", std::nullopt, true).toString(),
            "ApiException(status: null, retryable: true, message: x)");
  EXPECT_EQ(ApiException("服务端错误(503)", 503, false).toString(),
            "ApiException(status: 503, retryable: false, message: 服务端错误(503))");
  // The caller's "accept" takes the place of the default although its case differs, so one such
  // header remains, in the caller's spelling. The lists are compared in order as well as in
  // content.
  const auto headers = api_messages::_jsonHeaders({{"accept", "text/plain"}, {"X-Zu-Domain", "d"}});
  const QList<QPair<QByteArray, QByteArray>> want = {
      {"Content-Type", "application/json"}, {"X-Zu-Domain", "d"}, {"accept", "text/plain"}};
  EXPECT_EQ(headers, want);
}

// ---- against the fixture server over real HTTPS ----

class ApiClientHttpsTest : public ::testing::Test {
 protected:
  void SetUp() override { TBQ_TRUST_TEST_CA_OR_SKIP(fixtures::TestCa::shared()); }

  // The limit is real time even for a client on a manual clock. A request that waits on a frozen
  // clock therefore shows up here as one that did not end.
  Outcome run(QCoro::Task<Json> task, int timeoutMs = 10000) {
    Outcome out;
    auto runner = Capture(std::move(task), &out);
    EXPECT_TRUE(ProcessUntil([&] { return out.done; }, timeoutMs)) << "request did not end";
    return out;
  }
};

TEST_F(ApiClientHttpsTest, GetAndPostCarryJsonHeadersAndBody) {
  ApiFixtureServer api;
  api.always("GET", "/api/v1/zu/info", FixtureAnswer::json({{"service_name", "演示"}}));
  api.always("POST", "/api/v1/auth/login", FixtureAnswer::http(204));
  // The extra slash must be dropped from the base; kept, it would give paths that begin with
  // "//api" and match none of the answers set above.
  ApiClient client(api.baseUrl() + "/");

  // The "+" has to reach the server unchanged, neither encoded nor turned into a space, and the
  // given Accept has to win over the default one.
  Outcome got = run(client.getJson("/api/v1/zu/info?x=1+2", {{"Accept", "text/plain"}}));
  ASSERT_TRUE(got.value);
  EXPECT_EQ((*got.value)["service_name"], "演示");
  Json body = {{"username", "u"}, {"password", "p"}};
  Outcome posted = run(client.postJson("/api/v1/auth/login", body, kBearer));
  EXPECT_EQ(posted.value, Json::object());

  const auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].query, "x=1+2");
  EXPECT_EQ(reqs[0].header("Accept"), "text/plain");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(reqs[1].header("Accept"), "application/json");
  EXPECT_EQ(reqs[1].json().dump(), body.dump());
}

TEST_F(ApiClientHttpsTest, TwoServiceUnavailableAnswersThenSuccessAfterWaitsOf200And400Ms) {
  ApiFixtureServer api;
  api.queue("GET", "/api/v1/vpn/network-config",
            {FixtureAnswer::http(503), FixtureAnswer::text(503, "busy"),
             FixtureAnswer::json({{"mtu", 1400}})});
  NotingScheduler clock;
  ApiClient client(api.baseUrl(), clock);
  Outcome out;
  // Started through Capture and not through run(), because the test must move the clock while the
  // request is still under way.
  auto runner = Capture(client.getJson("/api/v1/vpn/network-config", kBearer), &out);
  for (int wait : {200, 400}) {
    // The newest interval tells that the failed attempt has ended and the pause has begun. back()
    // needs at least one entry, which the first attempt's own time limit supplies.
    ASSERT_TRUE(ProcessUntil([&] { return clock.started.back() == wait; }));
    const int seen = api.requestCount();
    // Stops one millisecond short, at 199 and then 399. The real pause that follows gives a retry
    // sent too early time to reach the server and be counted.
    clock.clock.advance(wait - 1);
    QTest::qWait(50);
    EXPECT_EQ(api.requestCount(), seen) << "retried before " << wait << " ms";
    clock.clock.advance(1);
    ASSERT_TRUE(api.waitForRequests(seen + 1));
  }
  ASSERT_TRUE(ProcessUntil([&] { return out.done; }));
  ASSERT_TRUE(out.value);
  EXPECT_EQ((*out.value)["mtu"], 1400);
  // Three attempts with a limit of 12000 each and the two pauses between them. Nothing follows the
  // third attempt, since its answer ends the request.
  EXPECT_EQ(clock.started, (std::vector<int>{12000, 200, 12000, 400, 12000}));
  for (const auto& r : api.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer tok-123");
}

TEST_F(ApiClientHttpsTest, ThreeRetryableAnswersGiveTheLastAndOthersAreNotRetried) {
  ApiFixtureServer api;
  // The last answer has its own status and text, so the checks below can tell it from the first
  // two.
  api.queue("GET", "/busy", {FixtureAnswer::http(503), FixtureAnswer::http(502),
                             FixtureAnswer::text(503, "third")});
  api.queue("GET", "/limited", {FixtureAnswer::http(429), FixtureAnswer::json({{"ok", true}})});
  api.always("GET", "/missing", FixtureAnswer::text(404, "no such page"));
  api.always("GET", "/moved", FixtureAnswer::http(304));
  api.always("GET", "/page", FixtureAnswer::text(200, "<html>hello</html>", "text/html"));
  api.always("POST", "/read-only", FixtureAnswer::http(405));
  // Without a manual scheduler the pauses pass in real time, so these requests need no stepping.
  ApiClient client(api.baseUrl());

  auto busy = ErrorOf<ApiException>(run(client.getJson("/busy")));
  EXPECT_EQ(busy.message, "third");
  EXPECT_EQ(busy.statusCode, 503);
  EXPECT_TRUE(busy.retryable);
  EXPECT_EQ(api.requestsTo("GET", "/busy").size(), 3u);

  // 429 is retried although it is in the 4xx range; the second answer then succeeds.
  EXPECT_TRUE(run(client.getJson("/limited")).value);
  EXPECT_EQ(api.requestsTo("GET", "/limited").size(), 2u);

  // Not retryable: with a clock that never moves, only one attempt can end.
  ManualScheduler still;
  ApiClient once(api.baseUrl(), still);
  auto missing = ErrorOf<ApiException>(run(once.getJson("/missing")));
  EXPECT_EQ(missing.message, "no such page");
  EXPECT_EQ(missing.statusCode, 404);
  EXPECT_FALSE(missing.retryable);
  EXPECT_EQ(ErrorOf<ApiException>(run(once.getJson("/moved"))).message, "服务端错误(304)");
  EXPECT_EQ(ErrorOf<ApiException>(run(once.postJson("/read-only", Json::object()))).statusCode,
            405);
  // A body that is not JSON comes through as the decoder's own failure.
  ErrorOf<nlohmann::json::parse_error>(run(once.getJson("/page")));
  // The decoder's failure is final: the page was asked for once, and a second attempt would not
  // make it JSON.
  EXPECT_EQ(api.requestsTo("GET", "/page").size(), 1u);
  EXPECT_EQ(api.requestsTo("GET", "/missing").size(), 1u);
}

TEST_F(ApiClientHttpsTest, TimeOutsAreRetriedAndTheThirdGivesTheTimeOutText) {
  ApiFixtureServer api;
  // The first request uses up three hanging answers. The fourth and the JSON answer are left for
  // the second request.
  api.queue("GET", "/slow", {FixtureAnswer::hang(), FixtureAnswer::hang(), FixtureAnswer::hang(),
                             FixtureAnswer::hang(), FixtureAnswer::json({{"late", "ok"}})});
  ManualScheduler clock;
  ApiClient client(api.baseUrl(), clock);

  Outcome out;
  const qint64 start = clock.monotonicMs();
  auto runner = Capture(client.getJson("/slow"), &out);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // The attempt must have reached the server before time moves on; otherwise the limit could
    // pass before anything was sent. The count includes the earlier attempts.
    ASSERT_TRUE(api.waitForRequests(attempt));
    clock.advance(ApiClient::kAttemptLimitMs);
    // After the third time-out the request is over, so there is no pause to step through.
    if (attempt == 3) break;
    // The abandoned attempt ends and the wait before the next one starts.
    ASSERT_TRUE(ProcessUntil([&] { return clock.activeTimers() == 1; }));
    // The pause grows with the attempt: 1 x 200 ms after the first and 2 x 200 ms after the
    // second.
    clock.advance(attempt * ApiClient::kRetryStepMs);
  }
  ASSERT_TRUE(ProcessUntil([&] { return out.done; }));
  auto e = ErrorOf<ApiException>(out);
  EXPECT_EQ(e.message, "请求超时，请检查网络");
  EXPECT_EQ(e.statusCode, std::nullopt);
  EXPECT_TRUE(e.retryable);
  // Three full limits and both pauses make 36600 ms, all of it on the manual clock.
  EXPECT_EQ(clock.monotonicMs() - start, 3 * 12000 + 600);

  // One time-out, then the answer.
  api.clearRequests();
  Outcome second;
  auto runner2 = Capture(client.getJson("/slow"), &second);
  // The record of requests was cleared but the answers were not, so a count of one means the new
  // request, and it meets the fourth hanging answer.
  ASSERT_TRUE(api.waitForRequests(1));
  clock.advance(ApiClient::kAttemptLimitMs);
  ASSERT_TRUE(ProcessUntil([&] { return clock.activeTimers() == 1; }));
  clock.advance(ApiClient::kRetryStepMs);
  ASSERT_TRUE(ProcessUntil([&] { return second.done; }));
  ASSERT_TRUE(second.value);
  EXPECT_EQ((*second.value)["late"], "ok");
}

TEST_F(ApiClientHttpsTest, RefusedAndDroppedConnectionsAreRetriedThenNetworkUnavailable) {
  NotingScheduler clock;
  ApiClient refused(QStringLiteral("https://127.0.0.1:%1").arg(ClosedPort()), clock);
  Outcome out;
  auto runner = Capture(refused.getJson("/api/v1/zu/info"), &out);
  // A refused connection ends the attempt by itself. Only the pauses need stepping, never the
  // 12000 ms limit.
  for (int wait : {200, 400}) {
    ASSERT_TRUE(ProcessUntil([&] { return clock.started.back() == wait; }));
    clock.clock.advance(wait);
  }
  ASSERT_TRUE(ProcessUntil([&] { return out.done; }));
  auto e = ErrorOf<ApiException>(out);
  // The failures of the socket are turned into an ApiException without a status, unlike
  // certificate and URL errors, which come through as HttpTransportError.
  EXPECT_EQ(e.message, "网络不可用，请检查网络连接");
  EXPECT_EQ(e.statusCode, std::nullopt);
  EXPECT_TRUE(e.retryable);
  EXPECT_EQ(clock.started, (std::vector<int>{12000, 200, 12000, 400, 12000}));

  ApiFixtureServer api;
  // A connection dropped without an answer is retried like a refused one, and the next answer is
  // used.
  api.queue("GET", "/flaky", {FixtureAnswer::drop(), FixtureAnswer::json({{"ok", 1}})});
  ApiClient client(api.baseUrl());
  Outcome flaky = run(client.getJson("/flaky"));
  EXPECT_TRUE(flaky.value);
}

TEST_F(ApiClientHttpsTest, AnUntrustedCertificateFailsAtOnceWithoutRetry) {
  fixtures::TestCa stranger("Stranger CA");
  ApiFixtureServer::Options options;
  // The options hold a pointer, so the certificate authority is declared before the server that
  // uses it and is destroyed after it.
  options.ca = &stranger;
  ApiFixtureServer api(options);
  api.always("GET", "/api/v1/zu/info", FixtureAnswer::json(Json::object()));
  ManualScheduler still;  // a retry would wait on this clock forever
  ApiClient client(api.baseUrl(), still);
  auto e = ErrorOf<HttpTransportError>(run(client.getJson("/api/v1/zu/info", kBearer)));
  EXPECT_EQ(e.kind(), HttpTransportError::Kind::tls);
  EXPECT_TRUE(e.text().toLower().contains("handshakeexception")) << e.text().toStdString();
  // The handshake fails before any HTTP is sent, so neither the request nor its bearer token
  // reached the server.
  EXPECT_EQ(api.requestCount(), 0);
}

TEST_F(ApiClientHttpsTest, AUrlWithoutHostFailsAtOnce) {
  ManualScheduler still;
  // The first base is empty, which leaves a bare path as the URL; the second has a scheme and a
  // path but no host between them.
  for (const QString& base : {QString(), QStringLiteral("https:///x")}) {
    ApiClient client(base, still);
    auto e = ErrorOf<HttpTransportError>(run(client.getJson("/api/v1/zu/info")));
    EXPECT_EQ(e.kind(), HttpTransportError::Kind::invalidUrl) << base.toStdString();
  }
}

TEST_F(ApiClientHttpsTest, ABearerNeverFollowsARedirectToAnotherOrigin) {
  ApiFixtureServer api(TwoListeners());
  const QString elsewhere = api.baseUrl(1) + "/collect";
  api.always("GET", "/away", FixtureAnswer::redirect(elsewhere));
  api.always("GET", "/here", FixtureAnswer::redirect(api.baseUrl(0) + "/target", 307));
  api.always("GET", "/target", FixtureAnswer::json({{"ok", true}}));
  api.always("GET", "/collect", FixtureAnswer::json({{"ok", true}}));
  ManualScheduler still;
  ApiClient client(api.baseUrl(0), still);

  auto e = ErrorOf<HttpTransportError>(run(client.getJson("/away", kBearer)));
  // The refusal is a final protocol error: with the clock standing still, a retry would have kept
  // the request from ending.
  EXPECT_EQ(e.kind(), HttpTransportError::Kind::protocol);
  EXPECT_TRUE(api.requestsTo("GET", "/collect").empty());

  // Within the origin the redirect is followed, token and all.
  EXPECT_TRUE(run(client.getJson("/here", kBearer)).value);
  ASSERT_EQ(api.requestsTo("GET", "/target").size(), 1u);
  EXPECT_EQ(api.requestsTo("GET", "/target")[0].header("Authorization"), "Bearer tok-123");

  // Without a token the other origin is fine.
  EXPECT_TRUE(run(client.getJson("/away")).value);
  ASSERT_EQ(api.requestsTo("GET", "/collect").size(), 1u);
  // The answer came from the second listener, so the redirect was followed across origins and not
  // served by the first.
  EXPECT_EQ(api.requestsTo("GET", "/collect")[0].listener, 1);
}

TEST_F(ApiClientHttpsTest, ABodyNeverFollowsARedirectToAnotherOrigin) {
  ApiFixtureServer api(TwoListeners());
  api.always("POST", "/collect", FixtureAnswer::json({{"ok", true}}));
  api.always("POST", "/target", FixtureAnswer::json({{"ok", true}}));
  const Json signIn = {{"username", "u"}, {"password", "secret-pw"}};
  ManualScheduler still;
  ApiClient client(api.baseUrl(0), still);
  // These two statuses make a client repeat the same method with the same body, so here a followed
  // redirect would carry the password along.
  for (int status : {307, 308}) {
    api.queue("POST", "/api/v1/auth/login",
              {FixtureAnswer::redirect(api.baseUrl(1) + "/collect", status)});
    auto e = ErrorOf<HttpTransportError>(run(client.postJson("/api/v1/auth/login", signIn)));
    EXPECT_EQ(e.kind(), HttpTransportError::Kind::protocol) << status;
    EXPECT_TRUE(api.requestsTo("POST", "/collect").empty()) << status;

    // Within the origin the body goes on to the new path.
    api.queue("POST", "/api/v1/auth/login",
              {FixtureAnswer::redirect(api.baseUrl(0) + "/target", status)});
    EXPECT_TRUE(run(client.postJson("/api/v1/auth/login", signIn)).value) << status;
  }
  const auto moved = api.requestsTo("POST", "/target");
  // One request for each status; index 1 is the one redirected with 308.
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[1].json()["password"], "secret-pw");
}

TEST_F(ApiClientHttpsTest, AnAnswerLargerThanTheLimitFailsWithoutRetry) {
  // A JSON object of exactly n bytes.
  auto objectOf = [](qint64 n) { return "{\"a\":\"" + QByteArray(n - 8, 'x') + "\"}"; };
  // The frame around the text takes 8 bytes, six before it and two after, so 100 bytes hold 92
  // letters. The size must be exact, because the cases below differ by a single byte.
  ASSERT_EQ(objectOf(100).size(), 100);
  const qint64 limit = ApiClient::kMaxBodyBytes;
  struct Case {
    const char* what;
    FixtureAnswer answer;
    bool taken;
  };
  // The limit itself is still accepted. One byte more is refused whether or not the server
  // announces a length, so the received bytes must count as well. The oversized 503 shows that the
  // size error takes precedence over a status that would be retried.
  const Case cases[] = {
      {"at the limit", FixtureAnswer::text(200, objectOf(limit), "application/json"), true},
      {"one byte more", FixtureAnswer::text(200, objectOf(limit + 1), "application/json"), false},
      {"one byte more, no length given",
       FixtureAnswer::text(200, objectOf(limit + 1), "application/json").withoutLength(), false},
      {"an error page one byte more", FixtureAnswer::text(503, QByteArray(limit + 1, 'e')), false},
  };
  ApiFixtureServer api;
  ManualScheduler still;  // a retry would wait on this clock forever
  ApiClient client(api.baseUrl(), still);
  for (const Case& c : cases) {
    // Each case starts with an empty record, so the count of one at the end belongs to that case
    // alone.
    api.clearRequests();
    api.queue("GET", "/api/v1/zu/info", {c.answer});
    Outcome out = run(client.getJson("/api/v1/zu/info"));
    if (c.taken) {
      ASSERT_TRUE(out.value) << c.what;
      EXPECT_EQ((*out.value)["a"].get<std::string>().size(), size_t(limit - 8));
    } else {
      auto e = ErrorOf<HttpTransportError>(out);
      EXPECT_EQ(e.kind(), HttpTransportError::Kind::protocol) << c.what;
      EXPECT_TRUE(e.text().endsWith("answer larger than 4 MiB")) << c.what << ": " << e.text().toStdString();
    }
    EXPECT_EQ(api.requestCount(), 1) << c.what;
  }
}

TEST_F(ApiClientHttpsTest, ARetryKeepsTheBaseItStartedWithWhenANewBaseIsBound) {
  ApiFixtureServer api(TwoListeners());
  // The final 0 ties this queue to the first listener. The lasting answer below carries "other"
  // instead of "action", so the body shows which of the two was used.
  api.queue("POST", "/api/v1/vpn/heartbeat",
            {FixtureAnswer::http(503), FixtureAnswer::json({{"action", ""}})}, 0);
  api.always("POST", "/api/v1/vpn/heartbeat", FixtureAnswer::json({{"other", true}}));
  ApiClient client(api.baseUrl(0));

  Outcome out;
  auto runner = Capture(client.postJson("/api/v1/vpn/heartbeat", Json::object(), kBearer), &out);
  // The base changes before the request has finished. If the retry read it again, the token of one
  // service would go to another.
  client.setBaseUrl(api.baseUrl(1));  // another service signs in meanwhile
  ASSERT_TRUE(ProcessUntil([&] { return out.done; }));
  ASSERT_TRUE(out.value);
  EXPECT_TRUE(out.value->contains("action"));
  for (const auto& r : api.requests()) EXPECT_EQ(r.listener, 0);
  EXPECT_EQ(api.requests().size(), 2u);

  // Requests that start afterwards use the new base; an explicit base wins over both.
  EXPECT_EQ((*run(client.postJson("/api/v1/vpn/heartbeat", Json::object())).value)["other"], true);
  EXPECT_EQ(api.requests().back().listener, 1);
  // The explicit base holds for this one call. Its answer does not matter here, only the listener
  // it reached.
  run(client.postJson("/api/v1/vpn/heartbeat", Json::object(), {}, api.baseUrl(0)));
  EXPECT_EQ(api.requests().back().listener, 0);
}

TEST_F(ApiClientHttpsTest, DisposeEndsRequestsUnderWay) {
  ApiFixtureServer api;
  api.always("GET", "/slow", FixtureAnswer::hang());
  ManualScheduler clock;
  auto client = std::make_unique<ApiClient>(api.baseUrl(), clock);
  Outcome out;
  auto runner = Capture(client->getJson("/slow"), &out);
  ASSERT_TRUE(api.waitForRequests(1));
  // Neither the server nor the clock would ever end this request, so its end can only come from
  // dispose().
  client->dispose();
  ASSERT_TRUE(ProcessUntil([&] { return out.done; }));
  EXPECT_EQ(ErrorOf<HttpTransportError>(out).kind(), HttpTransportError::Kind::cancelled);
  // A disposed client can still be called: the new request ends as cancelled instead of hanging or
  // being sent.
  auto after = ErrorOf<HttpTransportError>(run(client->getJson("/slow")));
  EXPECT_EQ(after.kind(), HttpTransportError::Kind::cancelled);
  client.reset();
}

}  // namespace
