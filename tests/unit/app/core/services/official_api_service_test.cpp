/*
 * Runs the official API service against a local fixture server and checks both the requests it
 * sends and what it makes of the answers. Each service test queues or fixes answers for a path,
 * awaits a call through RunTask, then reads back the recorded requests. Preferences live in a
 * temporary folder, so an install id lasts within one test and no longer. The last two tests need
 * no server: they check answer parsing, a client without a base address, and a notice's defaults.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/core/api/official_answer.h"
#include "app/core/api/official_api_client.h"
#include "app/core/models/official_notice.h"
#include "app/core/services/official_api_service.h"
#include "app/core/services/preferences_store.h"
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

class OfficialApiServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TBQ_TRUST_TEST_CA_OR_SKIP(fixtures::TestCa::shared());
    prefs = std::make_shared<PreferencesStore>(tmp.path(), clock);
    // The extra slash after the base address must not end up in request paths, which the tests
    // look up by their plain form. The version is split at the plus sign into 1.1.35 and build 80.
    service = std::make_unique<OfficialApiService>(
        OfficialApiService::Deps{api.baseUrl() + "/", prefs, &clock, "1.1.35+80"});
  }

  QTemporaryDir tmp;
  ManualScheduler clock;
  ApiFixtureServer api;
  std::shared_ptr<PreferencesStore> prefs;
  // Declared last and so destroyed first, while the clock whose address it was given still exists.
  std::unique_ptr<OfficialApiService> service;
};

TEST_F(OfficialApiServiceTest, HealthIsTrueOnlyFor2xx) {
  // Answers are used in queue order, one per call. A 503 has to come back as false and not as an
  // exception.
  api.queue("GET", off::kHealth, {FixtureAnswer::http(204), FixtureAnswer::http(503)});
  EXPECT_TRUE(RunTask(service->health()));
  EXPECT_FALSE(RunTask(service->health()));
  const auto reqs = api.requestsTo("GET", off::kHealth);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
}

TEST_F(OfficialApiServiceTest, LaunchReportCarriesAStableInstallIdAndOtherEventsSendNothing) {
  // This stored id is not acceptable, so the first launch report has to replace it with a new one
  // of 32 characters and save that.
  prefs->setString("official_install_id", "bad/id");
  api.always("POST", off::kClientInfo, FixtureAnswer::json(Json::object()));
  RunTask(service->reportClientInfo("launch"));
  RunTask(service->reportClientInfo("resume"));
  RunTask(service->reportClientInfo("launch"));
  const auto reqs = api.requestsTo("POST", off::kClientInfo);
  // Three calls but two requests: the resume event sends nothing.
  ASSERT_EQ(reqs.size(), 2u);
  const Json body = reqs[0].json();
  // The keys are gathered in document order, so the comparison also fixes the order in which they
  // are sent.
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"install_id", "event", "platform", "app_version",
                                            "app_build", "os_name", "os_version"}));
  const QString id = QString::fromStdString(body["install_id"].get<std::string>());
  EXPECT_EQ(id.size(), 32);
  EXPECT_TRUE(OfficialApiService::_installIdOk(id));
  EXPECT_EQ(prefs->getString("official_install_id"), id);
  EXPECT_EQ(body["event"], "launch");
  EXPECT_EQ(body["platform"], "windows");
  EXPECT_EQ(body["app_version"], "1.1.35");
  EXPECT_EQ(body["app_build"], "80");
  EXPECT_EQ(body["os_name"], "Windows");
  // The second launch must reuse the saved id; a new one per launch would make a single
  // installation look like several.
  EXPECT_EQ(reqs[1].json()["install_id"], body["install_id"]);
}

TEST_F(OfficialApiServiceTest, NoticesKeepObjectsWithAnIdInServerOrder) {
  // Two of the five entries survive: "7", and the number 12 turned into text. The bare 5, the
  // entry without an id and the one with an empty id are dropped without failing the others.
  const Json items = Json::array({off::notice("7"), 5, Json{{"title", "no id"}},
                                  Json{{"id", 12}, {"force_popup", 1}, {"published_at", "2026-02-03T04:05:06Z"}},
                                  Json{{"id", ""}}});
  api.queue("GET", off::kNotices,
            {FixtureAnswer::json(off::notices(items)), FixtureAnswer::json(Json{{"items", "x"}}),
             FixtureAnswer::http(500)});
  const auto list = RunTask(service->fetchNotices());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2);
  EXPECT_EQ((*list)[0].id, "7");
  EXPECT_EQ((*list)[1].id, "12");
  EXPECT_TRUE((*list)[1].forcePopup);
  EXPECT_EQ((*list)[1].publishedAt, QDateTime(QDate(2026, 2, 3), QTime(4, 5, 6), Qt::UTC));
  EXPECT_EQ(api.requestsTo("GET", off::kNotices)[0].query, "limit=20");
  // An items value that is not an array gives an empty list, while the HTTP 500 after it gives no
  // list at all, so a caller can tell no notices from a failed fetch.
  const auto notArray = RunTask(service->fetchNotices());
  ASSERT_TRUE(notArray);
  EXPECT_TRUE(notArray->isEmpty());
  EXPECT_FALSE(RunTask(service->fetchNotices()));
}

TEST_F(OfficialApiServiceTest, VersionCheckOffersOnlyAnAvailableUpdateWithALatestVersion) {
  // One of the four answers is an offer. The others fail because the flag is text and not a
  // boolean, because the latest version is empty, and because the status is 404.
  api.queue("GET", off::kVersionCheck,
            {FixtureAnswer::json({{"update_available", true}, {"latest", "1.2.0"}, {"force", true},
                                  {"store_url", "https://store.example/app"}, {"notes", "fixes"}}),
             FixtureAnswer::json({{"update_available", "true"}, {"latest", "1.2.0"}}),
             FixtureAnswer::json({{"update_available", true}, {"latest", ""}}),
             FixtureAnswer::http(404)});
  const auto v = RunTask(service->versionCheck());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->latestVersion, "1.2.0");
  EXPECT_EQ(v->downloadUrl, "https://store.example/app");
  EXPECT_TRUE(v->isRequired);
  EXPECT_EQ(v->description, QString("fixes"));
  // The current version is sent without its build number.
  EXPECT_EQ(api.requestsTo("GET", off::kVersionCheck)[0].query, "platform=windows&current=1.1.35");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(RunTask(service->versionCheck()));
}

TEST(OfficialApiClientTest, ParseAndUnconfiguredBase) {
  using Json = OfficialApiClient::Json;
  // A blank body with a success status counts as an empty object, not as a format error.
  EXPECT_EQ(official_answer::_parse(200, "  "), Json::object());
  // Flattens the exception into a tuple so that message, status and retry flag are compared
  // together; -1 would show a missing status.
  const auto status = [](int code, QByteArray body) {
    try {
      official_answer::_parse(code, body);
    } catch (const ApiException& e) {
      return std::make_tuple(e.message, e.statusCode.value_or(-1), e.retryable);
    }
    return std::make_tuple(QString("no throw"), 0, false);
  };
  // 429 and 503 may be retried, 404 and a malformed 200 may not. Body text such as busy replaces
  // the default message.
  EXPECT_EQ(status(429, ""), std::make_tuple(QString("官方错误 (429)"), 429, true));
  EXPECT_EQ(status(503, "busy"), std::make_tuple(QString("busy"), 503, true));
  EXPECT_EQ(status(404, ""), std::make_tuple(QString("官方错误 (404)"), 404, false));
  EXPECT_EQ(status(200, "[1]"), std::make_tuple(QString("官方响应格式错误"), 200, false));
  EXPECT_EQ(status(200, "{oops"), std::make_tuple(QString("官方响应格式错误"), 200, false));

  // A blank base address fails the call with an exception marked retryable.
  OfficialApiClient client("  ");
  try {
    RunTask(client.getJson("/api/v1/official/health"));
    ADD_FAILURE() << "no throw";
  } catch (const OfficialUnreachableException& e) {
    EXPECT_EQ(e.message, "官方 API 未配置");
    EXPECT_TRUE(e.retryable);
  }
}

TEST(OfficialNoticeTest, FromJsonDefaultsAndFlagForms) {
  // A number is accepted as the id and kept as text, a missing kind becomes info, and a null url
  // or unreadable date is left unset.
  const auto n = OfficialNotice::fromJson({{"id", 5}, {"url", nullptr}, {"published_at", "soon"}});
  EXPECT_EQ(n.id, "5");
  EXPECT_EQ(n.kind, "info");
  EXPECT_FALSE(n.url);
  EXPECT_FALSE(n.publishedAt);
  for (const Json& v : {Json(true), Json(1), Json("1")})
    EXPECT_TRUE(OfficialNotice::fromJson({{"force_popup", v}}).forcePopup) << v.dump();
  // The text "true" does not set the flag, although the text "1" does.
  for (const Json& v : {Json(false), Json(0), Json("true")})
    EXPECT_FALSE(OfficialNotice::fromJson({{"force_popup", v}}).forcePopup) << v.dump();
}

}  // namespace
