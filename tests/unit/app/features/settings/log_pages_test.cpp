/*
 * Exercises the log management page and the upload page opened from it, by clicking named buttons
 * and reading back label text and controller state. Two cases write to the controller's session
 * log and check the report text and how often it is read. The third seeds saved services and
 * session fields through AppControllerTestAccess, then sends real requests to a local
 * ApiFixtureServer whose answers are queued beforehand. Time on the log page comes from the
 * harness clock, while the upload runs in real time and has to be waited for.
 */
#include "app/features/settings/log_management_page.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QPlainTextEdit>
#include <QPushButton>

#include "app/core/views/overlay_dialog.h"
#include "app/core/views/snack_bar.h"
#include "app/features/settings/log_upload_page.h"
#include "tests/fixtures/api_fixture_server.h"
#include "tests/fixtures/test_trust_store.h"
#include "tests/unit/app/features/settings/settings_test_support.h"
#include "tests/app_testing/app_controller_test_access.h"

namespace {

using fixtures::ApiFixtureServer;
using fixtures::FixtureAnswer;

const QString kUploadPath = "/api/v1/client/log/upload";

// There is no null check: the page must hold a text view named "logReport", or the lookup crashes
// instead of failing an expectation.
QString Report(QWidget* page) { return page->findChild<QPlainTextEdit*>("logReport")->toPlainText(); }

// Clicks the first visible button with exactly this text. A text that matches nothing is not
// reported here, so the caller's next expectation has to catch it. The loop stops after one click
// because the list of buttons was taken beforehand and the click may close the dialog that owns
// them.
void Press(QWidget* dialogOwner, const QString& text) {
  for (QPushButton* b : dialogOwner->findChildren<QPushButton*>()) {
    if (b->text() == text && b->isVisible()) {
      QTest::mouseClick(b, Qt::LeftButton);
      break;
    }
  }
  SettingsHarness::settle();
}

TEST(LogPagesTest, ClearEmptiesTheSessionAfterConfirmOnly) {
  SettingsHarness h;
  h.controller->_appendSessionLog("开始断开连接");
  auto* logs = h.push(new LogManagementPage(*h.controller, h.clock));
  EXPECT_EQ(h.topTitle(), "Log Management");
  EXPECT_TRUE(Report(logs).contains("开始断开连接"));

  ClickNamed<QPushButton>(logs, "logClear");
  auto* dialog = h.navigator->findChild<OverlayDialog*>("logClearDialog");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->messageLabel()->text(), "Clear all logs?");
  // Cancel must leave the log alone, which is why the log is checked for content before the dialog
  // is opened a second time.
  Press(dialog, "Cancel");
  EXPECT_FALSE(h.controller->sessionLog().isEmpty());

  ClickNamed<QPushButton>(logs, "logClear");
  // The dialog is looked up again because the earlier pointer belongs to the one that was
  // cancelled.
  Press(h.navigator->findChild<OverlayDialog*>("logClearDialog"), "Confirm");
  EXPECT_TRUE(h.controller->sessionLog().isEmpty());
  EXPECT_EQ(h.navigator->findChild<SnackBar*>()->text(), "Logs cleared");
  // An empty session keeps its heading and shows a placeholder line under it.
  EXPECT_TRUE(Report(logs).contains("=== 会话事件 ===\n(暂无)\n"));
  EXPECT_FALSE(Report(logs).contains("开始断开连接"));
}

TEST(LogPagesTest, ManyNotificationsReadTheReportAtMostOnceASecond) {
  SettingsHarness h;
  auto* logs = h.push(new LogManagementPage(*h.controller, h.clock));
  // The counters are taken after the page has been pushed, so the limits below are relative to
  // whatever the first display cost.
  const int reads = logs->reportReads();
  const int builds = logs->buildCount();
  // The harness clock does not move during the burst, so all 50 changes fall inside one refresh
  // period.
  for (int i = 0; i < 50; ++i) {
    h.controller->_appendSessionLog(QString("event %1").arg(i));
    emit h.controller->changed();
  }
  h.settle();
  // These are upper limits: a page that puts off the whole burst until the period ends passes too.
  EXPECT_LE(logs->reportReads(), reads + 1);
  EXPECT_LE(logs->buildCount(), builds + 1);  // coalesced
  // The last change shows once the second is over.
  h.clock.advance(LogManagementPage::kReportRefreshMs);
  h.settle();
  // Entries run from 0 to 49, so "event 49" proves that the final change was not lost to the
  // throttle. The total allowed is two reads: one for the burst and one after the period.
  EXPECT_TRUE(Report(logs).contains("event 49"));
  EXPECT_LE(logs->reportReads(), reads + 2);
}

TEST(LogPagesTest, UploadNamesItsAddressNeedsASessionAndShowsTheOutcome) {
  TBQ_TRUST_TEST_CA_OR_SKIP(fixtures::TestCa::shared());
  ApiFixtureServer api;
  SettingsHarness h;
  h.deps->repository->bindApiBase(api.baseUrl());
  AppController& c = *h.controller;
  // One service has no display name and the other is called "Bee", so both label forms appear on
  // the cards. The portal address and user name set below match service b, the active one.
  AppControllerTestAccess::services(c) = {SettingsHarness::service("a", "https://a.example", "alice"),
                SettingsHarness::service("b", "https://b.example", "bob", true, "Bee")};
  AppControllerTestAccess::portalUrl(c) = "https://b.example";
  AppControllerTestAccess::username(c) = "bob";
  AppControllerTestAccess::logUploadResult(c) = "fail";  // an earlier outcome is not shown

  auto* logs = h.push(new LogManagementPage(c, h.clock));
  ClickNamed<QPushButton>(logs, "logUploadOpen");
  auto* upload = qobject_cast<LogUploadPage*>(h.navigator->topPage());
  ASSERT_NE(upload, nullptr);
  EXPECT_EQ(h.topTitle(), "Upload Logs");
  EXPECT_EQ(upload->findChild<QWidget*>("logUploadResult"), nullptr);
  // The active service is preselected; the cards read name (user), the address when unnamed.
  EXPECT_EQ(upload->selectedServiceId(), QString("b"));
  EXPECT_EQ(upload->findChild<QWidget*>("logService_a")->findChild<QLabel*>()->text(),
            "https://a.example (alice)");
  EXPECT_EQ(upload->findChild<QWidget*>("logService_b")->findChild<QLabel*>()->text(), "Bee (bob)");
  // The screen names no address of its own: the report goes to the signed-in session's API.
  for (QLabel* l : upload->findChildren<QLabel*>())
    EXPECT_FALSE(l->text().startsWith("Server Address")) << l->text().toStdString();

  // Signed out: the upload is off.
  EXPECT_FALSE(upload->findChild<QPushButton*>("logUpload")->isEnabled());

  // A token together with a notification is what turns the upload button on.
  AppControllerTestAccess::accessToken(c) = "tok-1";
  h.notify();
  // Service a is picked although b is active, so the domain header checked at the end can tell the
  // chosen service from the active one.
  ClickNamed(upload, "logService_a");
  ASSERT_TRUE(upload->findChild<QPushButton*>("logUpload")->isEnabled());

  // Answers are used in queue order: success first, then a 403. Each is held back 300 ms so that
  // the in-progress state can still be observed after the click.
  api.queue("POST", kUploadPath, {FixtureAnswer::envelope(nullptr).after(300),
                                   FixtureAnswer::text(403, "forbidden").after(300)});
  // Same order as the queued answers. The colours are cut off before the alpha value, so a change
  // of opacity does not fail the test.
  const std::pair<const char*, QString> outcomes[] = {{"Logs uploaded successfully", "rgba(76, 175, 80"},
                                                      {"Log upload failed", "rgba(239, 83, 80"}};
  for (const auto& [text, colour] : outcomes) {
    ClickNamed<QPushButton>(upload, "logUpload");
    EXPECT_TRUE(c.isUploadingLog());
    EXPECT_EQ(upload->findChild<QLabel*>("logUploadLabel")->text(), "Uploading...");
    EXPECT_FALSE(upload->findChild<QPushButton*>("logUpload")->isEnabled());
    // The request really travels to the server, so completion is polled for up to 10 seconds;
    // advancing the harness clock would not stand in for that.
    QTRY_VERIFY_WITH_TIMEOUT(!c.isUploadingLog(), 10000);
    h.settle();
    auto* line = upload->findChild<QLabel*>("logUploadResultText");
    ASSERT_NE(line, nullptr) << text;
    EXPECT_EQ(line->text(), text);
    EXPECT_TRUE(line->styleSheet().contains(colour, Qt::CaseInsensitive)) << line->styleSheet().toStdString();
  }
  // Two clicks must give exactly two requests, so neither a retry nor a doubled send goes
  // unnoticed.
  const auto reqs = api.requestsTo("POST", kUploadPath);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("X-Zu-Domain"), "https://a.example");
}

}  // namespace
