/*
 * Exercises the route-table operations of the repository: the full download, and the probe that
 * decides whether a cached table is still current. RouteTableFlow imitates one connection: it
 * looks in a temporary cache, downloads or probes, saves new routes and notes which routes end up
 * in use. Most tests queue server answers, call load one or more times and compare the reason
 * text, which names the path taken. Since the cache persists between loads, the steps within a
 * test build on one another and cannot be reordered. Coroutines are driven by pumping the Qt event
 * loop until they report their end.
 */
#include "app/core/repositories/route_table_client.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <functional>

#include "app/core/repositories/http_backend_repository.h"
#include "app/core/services/route_table_cache.h"
#include "tests/app_testing/manual_scheduler.h"
#include "tests/fixtures/api_fixture_server.h"
#include "tests/fixtures/plain_http_server.h"
#include "tests/fixtures/test_trust_store.h"

// GoogleTest finds PrintTo by argument-dependent lookup, so the overload has to sit in QString's
// own namespace, the global one; inside the anonymous namespace below it would not be found.
static void PrintTo(const QString& s, std::ostream* os) { *os << s.toStdString(); }

namespace {

using fixtures::ApiFixtureServer;
using fixtures::FixtureAnswer;

// Pumps the Qt event loop until ready() holds, because replies and timers are delivered only while
// events are processed. The condition is tested before the deadline, so one that already holds
// returns true at once. Giving up returns false, and the test fails instead of hanging.
bool ProcessUntil(const std::function<bool()>& ready, int timeoutMs = 10000) {
  QDeadlineTimer deadline(timeoutMs);
  while (!ready()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// After done is set, either result is filled or failure holds the text of the exception.
struct Outcome {
  bool done = false;
  std::optional<RouteTableProbeResult> result;
  QString failure;
};

// Awaits the task and turns an exception into text, so that callers can poll a flag. The coroutine
// writes through out after it has been suspended, so the Outcome has to outlive it: callers
// declare it before the runner, which is therefore destroyed first. done is set last, when the
// other fields are final.
QCoro::Task<void> Capture(QCoro::Task<RouteTableProbeResult> task, Outcome* out) {
  try {
    out->result = co_await std::move(task);
  } catch (...) {
    out->failure = routeTableFailureText(std::current_exception());
  }
  out->done = true;
}

// Table A mixes a comment line, a comma, blanks and a repeated route, and has to parse to two
// routes. Table B is an envelope whose routes member is a text that itself holds a JSON array, so
// it has to be parsed twice.
const QByteArray kTableA = "# office\n10.0.0.0/8, 172.16.0.0/12 10.0.0.0/8\n";
const QByteArray kTableB = R"({"code":200,"data":{"routes":"[\"192.168.0.0/16\"]"}})";

// The app's connect flow over one route URL and service: the cache entry, else a download;
// with an entry, a probe with its validators and hash.
class RouteTableFlow {
 public:
  explicit RouteTableFlow(QString base, Scheduler& scheduler = Scheduler::system())
      : api(base, scheduler), client(api, scheduler, QString()), cache(scheduler, dir.path()) {}

  // Does what one connection does and returns the raw result. Missing validators and hashes are
  // passed as empty texts, which the probe treats as absent. An exception from the operation is
  // recorded as a test failure and yields a default result.
  RouteTableProbeResult load(const QString& url, const QString& id = "svc-1") {
    const auto entry = cache.tryLoadEntry(url, id);
    Outcome out;
    // Coroutine calls stay out of ?: (GCC 12 destroys their temporaries twice there).
    std::optional<QCoro::Task<void>> runner;
    if (entry) {
      runner.emplace(Capture(client.probeRouteTable("tok-123", entry->contentHash.value_or(""),
                                                    entry->etag.value_or(""),
                                                    entry->lastModified.value_or(""), record(), url),
                             &out));
    } else {
      runner.emplace(Capture(client.downloadRouteTableWithMeta("tok-123", record(), url), &out));
    }
    EXPECT_TRUE(ProcessUntil([&] { return out.done; })) << "route-table load did not end";
    EXPECT_TRUE(out.result) << out.failure.toStdString();
    if (!out.result) return {};
    const RouteTableProbeResult& r = *out.result;
    // Only a result that brings routes is stored. A hit or an error has none, so the entry and its
    // validators stay as they were for the next load.
    if (r.routes && !r.routes->isEmpty())
      cache.save(r.contentHash.value_or(""), r.etag.value_or(""), r.lastModified.value_or(""),
                 url, *r.routes, id);
    // New routes come first, then those of the entry read at the start, then an empty list. This
    // is how a failed probe keeps the old table in use.
    routesInUse = r.routes ? *r.routes : entry ? entry->routes : QStringList();
    return r;
  }

  // Runs an operation that has to throw and returns the text of its exception. A probe reports its
  // failures in the result instead, so this suits downloads.
  QString fails(QCoro::Task<RouteTableProbeResult> task) {
    Outcome out;
    auto runner = Capture(std::move(task), &out);
    EXPECT_TRUE(ProcessUntil([&] { return out.done; }));
    EXPECT_FALSE(out.result) << "expected a failure";
    return out.failure;
  }

  // Clears the list so that it holds the progress of the latest load alone. The callback keeps a
  // pointer to this object, which must therefore outlive the operation.
  RouteTableClient::Progress record() {
    progress.clear();
    return [this](double p) { progress.push_back(p); };
  }

  // The directory has to be declared before the cache and the ApiClient before the repository,
  // because members are initialized in this order and the later ones are built from the earlier.
  QTemporaryDir dir;
  ApiClient api;
  HttpBackendRepository client;  // its route-table operations
  RouteTableCache cache;
  QStringList routesInUse;
  std::vector<double> progress;
};

class RouteTableClientTest : public ::testing::Test {
 protected:
  void SetUp() override { TBQ_TRUST_TEST_CA_OR_SKIP(fixtures::TestCa::shared()); }
};

TEST_F(RouteTableClientTest, SuccessiveLoadsWithValidators) {
  ApiFixtureServer server;
  const QString path = "/tables/office.txt";
  const QString url = server.baseUrl() + path;
  RouteTableFlow flow(server.baseUrl());

  // 1. Nothing cached: a full GET, saved with its validators and hash.
  server.queue("GET", path, {FixtureAnswer::text(200, kTableA).withHeader("ETag", "\"v1\"")
                                 .withHeader("Last-Modified", "Tue, 01 Dec 2026 10:00:00 GMT")});
  auto r = flow.load(url);
  EXPECT_EQ(toText(r.kind), "RouteTableProbeKind.miss");
  EXPECT_EQ(r.reason, "full-get");
  EXPECT_EQ(flow.routesInUse, QStringList({"10.0.0.0/8", "172.16.0.0/12"}));
  EXPECT_EQ(flow.progress.front(), 0.0);
  EXPECT_EQ(flow.progress.back(), 1.0);
  auto entry = flow.cache.tryLoadEntry(url, "svc-1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->etag, QString("\"v1\""));
  // The hash covers the body exactly as received, comment line and repeated route included, and
  // not the parsed list.
  EXPECT_EQ(entry->contentHash, QString::fromLatin1(QCryptographicHash::hash(kTableA, QCryptographicHash::Sha256).toHex()));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_FALSE(reqs[0].hasHeader("If-None-Match"));

  // 2. HEAD answered 304: current, no body read.
  server.clearRequests();
  server.queue("HEAD", path, {FixtureAnswer::http(304)});
  r = flow.load(url);
  EXPECT_EQ(r.reason, "etag-304-head");
  EXPECT_EQ(toText(r.kind), "RouteTableProbeKind.hit");
  EXPECT_EQ(flow.routesInUse, QStringList({"10.0.0.0/8", "172.16.0.0/12"}));
  reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[0].header("If-None-Match"), "\"v1\"");
  EXPECT_EQ(reqs[0].header("If-Modified-Since"), "Tue, 01 Dec 2026 10:00:00 GMT");

  // 3. HEAD refused with 405: the conditional GET answers 304.
  server.clearRequests();
  server.queue("HEAD", path, {FixtureAnswer::http(405)});
  server.queue("GET", path, {FixtureAnswer::http(304)});
  r = flow.load(url);
  EXPECT_EQ(r.reason, "etag-304-get");
  reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].header("If-None-Match"), "\"v1\"");

  // 4. HEAD names another ETag: a full download replaces the table (dates alone do not decide).
  server.queue("HEAD", path, {FixtureAnswer::http(200).withHeader("ETag", "\"v2\"")
                                  .withHeader("Last-Modified", "Tue, 01 Dec 2026 10:00:00 GMT")});
  server.queue("GET", path, {FixtureAnswer::json(nlohmann::ordered_json::parse(kTableB.toStdString()))
                                 .withHeader("ETag", "\"v2\"")});
  r = flow.load(url);
  EXPECT_EQ(toText(r.kind), "RouteTableProbeKind.refresh");
  EXPECT_EQ(r.reason, "headers-changed-after-head");
  EXPECT_EQ(flow.routesInUse, QStringList({"192.168.0.0/16"}));
  EXPECT_EQ(flow.cache.tryLoadEntry(url, "svc-1")->etag, QString("\"v2\""));

  // 5. HEAD with the same ETag: current.
  server.queue("HEAD", path, {FixtureAnswer::http(200).withHeader("ETag", "\"v2\"")});
  r = flow.load(url);
  EXPECT_EQ(r.reason, "headers-match-head");
  EXPECT_EQ(r.etag, QString("\"v2\""));
  EXPECT_EQ(flow.routesInUse, QStringList({"192.168.0.0/16"}));

  // 6. HEAD dropped: the GET's validators match.
  server.queue("HEAD", path, {FixtureAnswer::drop()});
  server.queue("GET", path, {FixtureAnswer::text(200, kTableB).withHeader("ETag", "\"v2\"")});
  r = flow.load(url);
  EXPECT_EQ(r.reason, "headers-match-get");
  // The body was received in full, but as the validators match it is not handed on as new routes,
  // and the flow falls back to those in the cache.
  EXPECT_FALSE(r.routes);

  // 7. The probe's GET fails with 500: error, and the cached routes stay in use.
  server.queue("HEAD", path, {FixtureAnswer::http(503)});
  server.queue("GET", path, {FixtureAnswer::text(500, "oops")});
  r = flow.load(url);
  EXPECT_EQ(toText(r.kind), "RouteTableProbeKind.error");
  EXPECT_TRUE(r.reason.startsWith("probe-fail:")) << r.reason.toStdString();
  EXPECT_TRUE(r.reason.contains("route table probe GET HTTP 500")) << r.reason.toStdString();
  EXPECT_EQ(flow.routesInUse, QStringList({"192.168.0.0/16"}));
}

TEST_F(RouteTableClientTest, WithoutValidatorsTheBodyHashDecides) {
  ApiFixtureServer server;
  const QString path = "/t";
  const QString url = server.baseUrl() + path;
  RouteTableFlow flow(server.baseUrl());

  // The answers carry neither ETag nor Last-Modified, so the entry is saved with a hash alone. The
  // second body is identical and matches it; the third differs and replaces the table.
  server.queue("GET", path, {FixtureAnswer::text(200, kTableA), FixtureAnswer::text(200, kTableA),
                             FixtureAnswer::text(200, "1.2.3.0/24")});
  EXPECT_EQ(flow.load(url).reason, "full-get");
  auto r = flow.load(url);
  EXPECT_EQ(r.reason, "hash-match");
  EXPECT_EQ(toText(r.kind), "RouteTableProbeKind.hit");
  r = flow.load(url);
  EXPECT_EQ(r.reason, "hash-diff");
  EXPECT_EQ(flow.routesInUse, QStringList({"1.2.3.0/24"}));
  for (const auto& req : server.requests()) {
    EXPECT_EQ(req.method, "GET");  // no validators: no HEAD
    EXPECT_FALSE(req.hasHeader("If-None-Match"));
    EXPECT_FALSE(req.hasHeader("If-Modified-Since"));
  }
  // Neither validators nor hash: whatever comes is taken.
  server.queue("GET", path, {FixtureAnswer::text(200, "5.0.0.0/8")});
  Outcome out;
  // The probe is called directly because load would pass on the hash that is in the cache by now.
  // The hash " " is blank and counts as none.
  auto runner = Capture(flow.client.probeRouteTable("tok", " ", "", "", {}, url), &out);
  ASSERT_TRUE(ProcessUntil([&] { return out.done; }));
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->reason, "no-validators-downloaded");
}

TEST_F(RouteTableClientTest, DownloadFailuresAndRelativeUrls) {
  ApiFixtureServer::Options two;
  two.listeners = 2;
  ApiFixtureServer server(two);
  RouteTableFlow flow(server.baseUrl(0));
  // The first answer fails by its HTTP status, the second by the code in its envelope, and the two
  // give differently worded errors.
  server.queue("GET", "/api/routes", {FixtureAnswer::text(500, "down"),
                                      FixtureAnswer::envelope(nullptr, 403, "无权限")});
  EXPECT_EQ(flow.fails(flow.client.downloadRouteTableWithMeta("t", {}, "/api/routes")),
            "route table GET HTTP 500");
  EXPECT_EQ(flow.fails(flow.client.downloadRouteTableWithMeta("t", {}, "/api/routes")),
            "路由表 失败: 无权限");
  // A relative URL joins the session's base when the caller names it, else the bound one.
  server.queue("GET", "/api/routes", {FixtureAnswer::text(200, "9.9.0.0/16")});
  Outcome out;
  auto runner = Capture(flow.client.downloadRouteTableWithMeta("t", {}, "/api/routes", server.baseUrl(1)), &out);
  ASSERT_TRUE(ProcessUntil([&] { return out.done; }));
  ASSERT_TRUE(out.result) << out.failure.toStdString();
  const auto reqs = server.requests();
  // Three downloads made three requests, so the one answered with 500 was not repeated.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/api/routes");
  EXPECT_EQ(reqs[0].listener, 0);
  EXPECT_EQ(reqs[2].listener, 1);
}

TEST_F(RouteTableClientTest, ATableLargerThanTheLimitIsRefused) {
  ApiFixtureServer server;
  RouteTableFlow flow(server.baseUrl());
  const qint64 limit = RouteTableClient::kMaxBodyBytes;
  // A plain-text table of exactly n bytes naming one route.
  auto tableOf = [](qint64 n) { return "10.7.0.0/16\n" + QByteArray(n - 12, '#'); };
  // The first table has exactly the allowed size and must pass. The other two are one byte over:
  // one gives no length, so the excess shows only while the body is being read, and the other
  // announces it.
  server.queue("GET", "/big", {FixtureAnswer::text(200, tableOf(limit)),
                               FixtureAnswer::text(200, tableOf(limit + 1)).withoutLength(),
                               FixtureAnswer::text(200, tableOf(limit + 1))});
  const QString url = server.baseUrl() + "/big";
  EXPECT_EQ(flow.load(url).routes, QStringList{"10.7.0.0/16"});
  EXPECT_EQ(flow.fails(flow.client.downloadRouteTableWithMeta("t", {}, url)),
            "HttpException: answer larger than 32 MiB");
  // A probe keeps the cached table.
  const RouteTableProbeResult probed = flow.load(url);
  EXPECT_EQ(probed.kind, RouteTableProbeKind::error);
  EXPECT_EQ(probed.reason, "probe-fail:HttpException: answer larger than 32 MiB");
  EXPECT_EQ(flow.routesInUse, QStringList{"10.7.0.0/16"});
}

TEST_F(RouteTableClientTest, HeadWithoutAnswerGivesUpAfter12Seconds) {
  ApiFixtureServer server;
  ManualScheduler clock;
  RouteTableFlow flow(server.baseUrl(), clock);
  const QString url = server.baseUrl() + "/slow";
  server.queue("HEAD", "/slow", {FixtureAnswer::hang()});
  server.queue("GET", "/slow", {FixtureAnswer::http(304)});
  Outcome out;
  // The ETag makes the probe start with a HEAD, which the server leaves unanswered.
  auto runner = Capture(flow.client.probeRouteTable("t", "", "\"e\"", "", {}, url), &out);
  ASSERT_TRUE(server.waitForRequests(1));
  clock.advance(11999);
  QCoreApplication::processEvents();
  EXPECT_FALSE(out.done);
  // This brings the clock to exactly 12000 ms. The HEAD is then abandoned and the probe goes on to
  // the GET, whose 304 confirms the cached table.
  clock.advance(1);
  ASSERT_TRUE(ProcessUntil([&] { return out.done; }));
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->reason, "etag-304-get");
}

// The token is handed in as usual, and the download still has to succeed: over plain HTTP the
// Authorization header is left out, while Accept is sent. No test certificate is needed, so this
// test does without the fixture.
TEST(RouteTableClientPlainHttpTest, TheBearerNeverGoesOverPlainHttp) {
  fixtures::PlainHttpServer plain;
  plain.answer(200, "10.9.0.0/16");
  RouteTableFlow flow(plain.baseUrl());
  Outcome out;
  auto runner = Capture(flow.client.downloadRouteTableWithMeta("tok-123", {}, plain.baseUrl() + "/r"), &out);
  ASSERT_TRUE(ProcessUntil([&] { return out.done; }));
  ASSERT_TRUE(out.result) << out.failure.toStdString();
  EXPECT_EQ(*out.result->routes, QStringList({"10.9.0.0/16"}));
  ASSERT_EQ(plain.requests().size(), 1);
  EXPECT_FALSE(plain.requests()[0].hasHeader("Authorization"));
  EXPECT_EQ(plain.requests()[0].header("Accept"), "application/json");
}

}  // namespace
