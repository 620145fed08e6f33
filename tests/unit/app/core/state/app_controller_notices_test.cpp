/*
 * Tests the official notices and the version check, with results read from the debug log, the
 * preferences and the recorded requests. SetUp prepares the stores and dependencies once, and
 * start() then builds a controller with or without the official API; calling it again plays a new
 * run over the same folder. Retry delays follow the manual clock while HTTP answers arrive through
 * the real event loop. A test of retries therefore alternates between waiting for a log line and
 * advancing the clock.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "app/core/repositories/http_backend_repository.h"
#include "app/core/services/official_api_service.h"
#include "app/core/services/preferences_store.h"
#include "app/core/services/secure_store.h"
#include "app/core/state/app_controller.h"
#include "app/core/state/app_dependencies.h"
#include "tests/app_testing/fake_keyring.h"
#include "tests/app_testing/fake_vpn_host.h"
#include "tests/app_testing/manual_scheduler.h"
#include "tests/app_testing/run_task.h"
#include "tests/fixtures/api_fixture_server.h"
#include "tests/fixtures/official_fixture.h"
#include "tests/fixtures/test_trust_store.h"

namespace {

using fixtures::ApiFixtureServer;
using fixtures::FixtureAnswer;
using Json = nlohmann::ordered_json;
namespace off = fixtures::official;

// The signed-in service's own version path, separate from the one the official API uses.
const QString kServiceVersion = "/api/v1/client/version/check";

// A controller with the official API on the fixture (or off), its state in a private folder.
class AppControllerNoticesTest : public ::testing::Test {
 protected:
  // No controller is built here, because each test decides in start() whether it has the official
  // API.
  void SetUp() override {
    TBQ_TRUST_TEST_CA_OR_SKIP(fixtures::TestCa::shared());
    prefs = std::make_shared<PreferencesStore>(folder, clock);
    secure = std::make_shared<SecureStore>(
        SecureStore::Deps{folder, std::make_shared<FakeKeyring>(false), &clock});
    AppDependencies::Deps d;
    d.messenger = host.messenger();
    d.preferences = prefs;
    d.secureStore = secure;
    d.scheduler = &clock;
    d.appDebugLogPath = QString();
    deps = RunTask(AppDependencies::build(d));
    // The service and the official API share one fixture server, so its request count covers both.
    deps->repository->bindApiBase(api.baseUrl());
  }

  void start(bool official = true) {
    // The old controller is disposed and destroyed before its store is replaced, so two runs never
    // overlap on the same files.
    if (controller) controller->dispose();
    controller.reset();
    // A fresh store object reads the file again, as a new run does.
    prefs = std::make_shared<PreferencesStore>(folder, clock);
    AppController::Deps c{prefs, secure, &clock};
    c.appDebugLogPath = appDebugLog;
    // Without this the controller's officialApi stays empty, which is the "off" state the tests
    // mean.
    if (official)
      c.officialApi = std::make_shared<OfficialApiService>(
          OfficialApiService::Deps{api.baseUrl(), prefs, &clock, "1.1.35+80"});
    controller = std::make_unique<AppController>(*deps->repository, *deps->vpn, c);
    QObject::connect(controller.get(), &AppController::changed, [this] { ++notifications; });
    clock.advance(0);
    // Zeroed after the start, so notifications raised while starting are not counted.
    notifications = 0;
  }

  void TearDown() override {
    if (controller) controller->dispose();
    if (deps) deps->dispose();
  }

  QString debugLog() {
    QFile f(appDebugLog);
    // A file that does not exist yet reads as empty, which lets waitForLog poll before the first
    // line is written.
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  // Runs the event loop until the app debug log has the text.
  void waitForLog(const QString& text) {
    // The 5000 ms are real time. The manual clock does not move during the wait, so no retry comes
    // due by waiting.
    EXPECT_TRUE(QTest::qWaitFor([&] { return debugLog().contains(text); }, 5000))
        << text.toStdString();
  }
  QStringList ids(const QList<OfficialNotice>& list) {
    QStringList out;
    for (const auto& n : list) out << n.id;
    return out;
  }

  QTemporaryDir tmp;
  QString folder = tmp.path() + "/Tobrelquin/Tobrelquin";
  QString appDebugLog = tmp.path() + "/app_debug.log";
  ManualScheduler clock;
  FakeVpnHost host{clock};
  ApiFixtureServer api;
  std::shared_ptr<PreferencesStore> prefs;
  std::shared_ptr<SecureStore> secure;
  std::unique_ptr<AppDependencies> deps;
  std::unique_ptr<AppController> controller;
  int notifications = 0;
};

TEST_F(AppControllerNoticesTest, OffTheStartupOnlyLogsItsSkipLine) {
  start(false);
  EXPECT_FALSE(controller->officialApi());
  RunTask(controller->runOfficialStartupTasks());
  RunTask(controller->refreshOfficialNotices());
  EXPECT_TRUE(debugLog().contains("official startup skip (JOINT off)"));
  // A refresh asked for explicitly must not reach the network either when the official API is off.
  EXPECT_EQ(api.requestCount(), 0);
  EXPECT_EQ(controller->officialNoticesUnreadCount(), 0);
}

TEST_F(AppControllerNoticesTest, StartupRetriesThenRetriesOnceMoreAfterTwoSeconds) {
  start();
  api.always("GET", off::kHealth, FixtureAnswer::json(Json::object()));
  api.always("POST", off::kClientInfo, FixtureAnswer::json(Json::object()));
  // Five answers in order: 503, 404 and 500 go to the three startup attempts, then 502 and the
  // list to the two attempts of the later retry.
  api.queue("GET", off::kNotices,
            {FixtureAnswer::http(503), FixtureAnswer::text(404, "gone"), FixtureAnswer::http(500),
             FixtureAnswer::http(502), FixtureAnswer::json(off::notices(Json::array({off::notice("a")})))});
  bool done = false;
  // The task has to stay suspended while the clock is advanced by hand, so RunTask cannot be used.
  // The lambda takes pointers as arguments and captures nothing: captures would die with the
  // temporary lambda, while arguments are copied into the coroutine.
  [](AppController* c, bool* d) -> QCoro::Task<void> {
    co_await c->runOfficialStartupTasks();
    *d = true;
  }(controller.get(), &done);
  // Waiting for the log line first makes sure that the attempt has failed before the clock moves
  // toward the next one.
  waitForLog("reason=startup attempt=1/3");
  clock.advance(399);
  // Gives a request sent too early real time to arrive; at 399 of 400 ms there must still be one.
  QTest::qWait(50);
  EXPECT_EQ(api.requestsTo("GET", off::kNotices).size(), 1u);  // 400 ms after the first
  clock.advance(1);
  waitForLog("reason=startup attempt=2/3");
  // The second delay is twice the first: 400 ms, then 800 ms.
  clock.advance(800);
  waitForLog("reason=startup attempt=3/3");
  // The clock is not advanced here, so the task must end right after its third failure without
  // another delay.
  EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 5000));
  EXPECT_TRUE(debugLog().contains("official/notices miss reason=startup attempt=1/3"));
  EXPECT_TRUE(debugLog().contains("official/notices FAIL reason=startup last=null/unreachable keep_cached=0"));
  EXPECT_TRUE(controller->officialNotices().isEmpty());
  EXPECT_FALSE(controller->lastNoticesFetchAt());
  EXPECT_EQ(api.requestsTo("POST", off::kClientInfo).size(), 1u);
  const int before = notifications;

  clock.advance(2000);  // the list is still empty: one retry with two attempts
  waitForLog("reason=startup_retry attempt=1/2");
  // The later retry starts again from the short delay of 400 ms.
  clock.advance(400);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !controller->officialNotices().isEmpty(); }, 5000));
  EXPECT_TRUE(debugLog().contains("official/notices ok reason=startup_retry count=1 force=-"));
  // Just the successful fetch notifies; the failed attempt before it adds nothing.
  EXPECT_EQ(notifications, before + 1);
  // Exact equality holds because the manual clock has not moved since the fetch.
  EXPECT_EQ(controller->lastNoticesFetchAt(), clock.now());

  clock.advance(3000);
  // Three seconds after a successful fetch is too soon for a resume to fetch again, so the total
  // stays at 3 + 2 = 5 requests.
  RunTask(controller->refreshOfficialNoticesOnResume());
  EXPECT_TRUE(debugLog().contains("official/notices resume debounce"));
  EXPECT_EQ(api.requestsTo("GET", off::kNotices).size(), 5u);
}

TEST_F(AppControllerNoticesTest, ReadAndDismissedSetsSurviveARestartAndTheForcedNoticeComesOncePerId) {
  start();
  // Notices 2 and 3 are the forced ones. The first of them in list order becomes pending, and the
  // other waits its turn.
  api.always("GET", off::kNotices,
             FixtureAnswer::json(off::notices({off::notice("1"), off::notice("2", true),
                                               off::notice("3", true), off::notice("4")})));
  RunTask(controller->refreshOfficialNotices());
  ASSERT_TRUE(controller->pendingForceNotice());
  EXPECT_EQ(controller->pendingForceNotice()->id, "2");
  EXPECT_EQ(controller->officialNoticesUnreadCount(), 4);

  // The empty id is ignored, as the stored list below shows.
  RunTask(controller->markOfficialNoticesRead({"1", ""}));
  RunTask(controller->dismissOfficialNotices({"4"}));
  notifications = 0;
  RunTask(controller->dismissOfficialNotices({"4"}));  // already hidden: nothing
  EXPECT_EQ(notifications, 0);
  RunTask(controller->clearPendingForceNotice());
  EXPECT_FALSE(controller->pendingForceNotice());
  // The order is that of the calls: 1 was marked read, 4 became read by being dismissed, and 2 by
  // clearing the forced notice.
  EXPECT_EQ(prefs->getStringList("official_notice_read_ids"), QStringList({"1", "4", "2"}));
  EXPECT_EQ(prefs->getStringList("official_notice_dismissed_ids"), QStringList({"4"}));
  EXPECT_EQ(prefs->getStringList("official_notice_force_shown_ids"), QStringList({"2"}));

  RunTask(controller->refreshOfficialNotices());
  ASSERT_TRUE(controller->pendingForceNotice());
  // Notice 2 is now among those already shown, so the next forced one comes up.
  EXPECT_EQ(controller->pendingForceNotice()->id, "3");

  start();  // a new run reads the sets back
  RunTask(controller->refreshOfficialNotices());
  EXPECT_EQ(ids(controller->visibleOfficialNotices()), QStringList({"1", "2", "3"}));
  EXPECT_TRUE(controller->isOfficialNoticeRead("1"));
  // Notices 1, 2 and 3 are visible, and 1 and 2 are read, which leaves 3.
  EXPECT_EQ(controller->officialNoticesUnreadCount(), 1);
  ASSERT_TRUE(controller->pendingForceNotice());
  // Notice 3 was pending but never cleared, so it was not stored as shown and comes up again in
  // the new run.
  EXPECT_EQ(controller->pendingForceNotice()->id, "3");

  RunTask(controller->dismissAllVisibleOfficialNotices());
  EXPECT_TRUE(controller->visibleOfficialNotices().isEmpty());
  RunTask(controller->refreshOfficialNotices());
  EXPECT_FALSE(controller->pendingForceNotice());  // a hidden notice is never forced
}

TEST_F(AppControllerNoticesTest, VersionCheckOnTheSignedInServiceRunsOncePerRun) {
  struct Case {
    const char* name;
    FixtureAnswer answer;
    bool offered;
  };
  // The flag comes as the number 1 and has to be read as true.
  const Json newer = {{"latest_version", "1.2.0"}, {"download_url", "https://dl.example/x"},
                      {"is_required", 1}};
  // An answer with code 400, one without a version and one naming the running version all count as
  // a finished check with nothing to offer.
  const std::vector<Case> cases = {
      {"newer", FixtureAnswer::envelope(newer), true},
      {"code 400", FixtureAnswer::envelope(nullptr, 400, "no update"), false},
      {"empty", FixtureAnswer::envelope(Json::object()), false},
      {"equal", FixtureAnswer::envelope({{"latest_version", "1.1.35+80"}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api.clearRequests();
    // The check is remembered per controller, so every case needs a new one.
    start(false);
    // One answer is queued for two calls, because the second call must send nothing.
    api.queue("GET", kServiceVersion, {c.answer});
    RunTask(controller->checkVersion());
    RunTask(controller->checkVersion());
    EXPECT_TRUE(controller->versionChecked());
    EXPECT_EQ(controller->versionInfo().has_value(), c.offered);
    EXPECT_EQ(notifications, 1);
    const auto reqs = api.requestsTo("GET", kServiceVersion);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].query, "version=1.1.35+80&apps_type=windows");
    if (c.offered) {
      EXPECT_EQ(controller->versionInfo()->latestVersion, "1.2.0");
      EXPECT_TRUE(controller->versionInfo()->isRequired);
    }
  }

  // A failure leaves no result and is tried again.
  api.clearRequests();
  start(false);
  // The 403 must leave the check open, so that the second call goes out and gets the newer
  // version.
  api.queue("GET", kServiceVersion, {FixtureAnswer::text(403, "no"), FixtureAnswer::envelope(newer)});
  RunTask(controller->checkVersion());
  EXPECT_FALSE(controller->versionChecked());
  EXPECT_EQ(notifications, 0);
  RunTask(controller->checkVersion());
  EXPECT_TRUE(controller->versionInfo());
}

TEST_F(AppControllerNoticesTest, VersionCheckOnTheOfficialApiIsNotRepeatedAfterAFailure) {
  start();
  api.queue("GET", off::kVersionCheck, {FixtureAnswer::http(503)});
  RunTask(controller->checkVersion());
  RunTask(controller->checkVersion());
  // Unlike with the service's own check, a failure here counts as checked, so the second call
  // sends nothing.
  EXPECT_TRUE(controller->versionChecked());
  EXPECT_FALSE(controller->versionInfo());
  EXPECT_EQ(api.requestsTo("GET", off::kVersionCheck).size(), 1u);
  // Nor does the failure make the controller fall back to the signed-in service's version path.
  EXPECT_EQ(api.requestsTo("GET", kServiceVersion).size(), 0u);
}

}  // namespace
