// The root with a real sign-in against the fixture service (and the official API on the same
// fixture when a test turns it on): when the update and forced-notice dialogs come up.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "app/core/services/official_api_service.h"
#include "app/core/services/preferences_store.h"
#include "app/core/services/secure_store.h"
#include "app/core/views/animations.h"
#include "app/core/views/kit_strings.h"
#include "app/core/views/theme.h"
#include "app/update_dialog.h"
#include "app/vpn_app.h"
#include "tests/app_testing/fake_keyring.h"
#include "tests/app_testing/fake_plugins.h"
#include "tests/app_testing/fake_vpn_host.h"
#include "tests/app_testing/manual_scheduler.h"
#include "tests/fixtures/api_fixture_server.h"
#include "tests/fixtures/api_fixture_service.h"
#include "tests/fixtures/official_fixture.h"
#include "tests/fixtures/task_outcome.h"
#include "tests/fixtures/test_trust_store.h"

namespace {

using fixtures::FixtureAnswer;
using Json = nlohmann::ordered_json;
namespace off = fixtures::official;

// The signed-in service's own version route. The official API on the same fixture server has a
// separate one, off::kVersionCheck, so a count on this path leaves that one out.
const QString kServiceVersion = "/api/v1/client/version/check";

// Gives the controller's internet probe a fixed yes, so a start does not depend on the machine's
// network.
QCoro::Task<bool> Online() { co_return true; }

// Runs the root over fakes while its HTTP requests go to a local fixture server. A test sets the
// answers on api_ first, then calls Start, and then judges by the open dialogs and by the requests
// the server counted.
class VpnAppOfficialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TBQ_TRUST_TEST_CA_OR_SKIP(fixtures::TestCa::shared());
    ASSERT_TRUE(tmp_.isValid());
    theme::applyToApplication();
    Animations::setEnabled(false);
    service_.serve(api_);
  }
  void TearDown() override {
    // The root goes first because it holds a pointer to clock_ and works through host_. KitStrings
    // keeps its language in static state, so it is put back for the tests that follow.
    app_.reset();
    KitStrings::setLanguage("zh");
  }

  // A new run of the root on the same folder; official: the official API on the fixture.
  void Start(bool official) {
    // Both stores are rebuilt over the same folder, so a second Start in one test finds what the
    // first run wrote there. The forced-notice test rests on this.
    prefs_ = std::make_shared<PreferencesStore>(tmp_.filePath("store"), clock_);
    prefs_->setBool(VpnApp::kTutorialSeenKey, true);
    secure_ = std::make_shared<SecureStore>(
        SecureStore::Deps{tmp_.filePath("store"), std::make_shared<FakeKeyring>(false), &clock_});
    VpnApp::Deps d;
    d.window = plugins_.window;
    d.webViews = plugins_.webViews;
    d.launcher = plugins_.launcher;
    d.dependencies.messenger = host_.messenger();
    d.dependencies.preferences = prefs_;
    d.dependencies.secureStore = secure_;
    d.dependencies.scheduler = &clock_;
    d.dependencies.appDebugLogPath = tmp_.filePath("app_debug.log");
    d.controller.secureStore = secure_;
    d.controller.appDebugLogPath = tmp_.filePath("app_debug.log");
    d.controller.vpnDebugLogPath = tmp_.filePath("vpn_debug.log");
    d.controller.internetProbe = [] { return Online(); };
    d.controller.routeTableCacheFolder = tmp_.filePath("cache");
    if (official)
      d.controller.officialApi = std::make_shared<OfficialApiService>(
          OfficialApiService::Deps{api_.baseUrl(), prefs_, &clock_, "1.1.35+80"});
    d.exitApp = [](int) {};
    app_ = std::make_unique<VpnApp>(std::move(d));
    app_->resize(400, 650);
    app_->show();
    // The controller may not exist yet on the first passes, so its null check has to stand in
    // front of the calls through it.
    ASSERT_TRUE(RunUntil([&] {
      return app_->controller() && app_->currentPageName() != "rootProgress" &&
             !app_->controller()->isBusy() && !app_->controller()->isAutoLoggingIn();
    }));
  }

  // Each pass gives the real event loop a moment for the sockets and moves the test clock 5 ms for
  // scheduled work. The limit is real time: with at least 1 ms a pass, 10 s lets the test clock
  // move about 50 s at most. A condition that already holds costs no time at all.
  bool RunUntil(const std::function<bool()>& ready, int realMs = 10000) {
    QDeadlineTimer deadline(realMs);
    while (!ready()) {
      if (deadline.hasExpired()) return false;
      QTest::qWait(1);
      clock_.advance(5);
    }
    return true;
  }
  // Lets the event loop and the test clock run for a while without waiting for anything.
  void Settle(int steps = 40) {
    // The default of 40 steps makes 200 ms of test time. A check that nothing happened covers no
    // more than that span.
    for (int i = 0; i < steps; ++i) {
      QTest::qWait(1);
      clock_.advance(5);
    }
  }

  void SignIn() {
    // login takes the password before the user name. The task is kept so that RunUntil can poll it
    // while the loop turns.
    fixtures::StartedTask<SignInOutcome> login(
        app_->controller()->login(api_.baseUrl(), QStringLiteral("pw"), QStringLiteral("alice")));
    ASSERT_TRUE(RunUntil([&] { return login.done(); }));
    ASSERT_TRUE(app_->controller()->loggedIn());
    // A finished login does not mean the page has changed yet, so the home page is waited for
    // separately.
    ASSERT_TRUE(RunUntil([&] { return app_->currentPageName() == "rootHome"; }));
  }

  template <class T>
  QList<T*> Open() {
    // A closed dialog can still be a child of the root, hence the filter on isOpen. Callers ask
    // again after every action instead of keeping the list.
    QList<T*> open;
    for (T* d : app_->findChildren<T*>())
      if (d->isOpen()) open.append(d);
    return open;
  }
  static void Press(QWidget* dialog, const char* name) {
    auto* button = dialog->findChild<QPushButton*>(name);
    ASSERT_NE(button, nullptr) << name;
    // The click is delivered before this returns, so a test can look at the launcher straight
    // afterwards.
    QTest::mouseClick(button, Qt::LeftButton);
  }

  QTemporaryDir tmp_;
  // Declared before host_, which is built from it, and before app_, which is handed its address.
  ManualScheduler clock_;
  FakeVpnHost host_{clock_};
  FakePlugins plugins_;
  fixtures::ApiFixtureServer api_;
  fixtures::FixtureService service_;
  std::shared_ptr<PreferencesStore> prefs_;
  std::shared_ptr<SecureStore> secure_;
  std::unique_ptr<VpnApp> app_;
};

TEST_F(VpnAppOfficialTest, AnUpdateTheSignedInServiceReportsIsOfferedOncePerRun) {
  // The answer stands for any number of requests, so a repeated check would succeed and show up as
  // a second request in the count below.
  api_.always("GET", kServiceVersion,
              FixtureAnswer::envelope({{"latest_version", "1.2.0"},
                                       {"download_url", "https://dl.example/tobrelquin.deb"},
                                       {"is_required", 0}}));
  Start(false);
  ASSERT_EQ(app_->controller()->officialApi(), nullptr);
  EXPECT_TRUE(api_.requestsTo("GET", kServiceVersion).empty());  // not before a sign-in
  SignIn();
  ASSERT_TRUE(RunUntil([&] { return Open<UpdateDialog>().size() == 1; }));
  UpdateDialog* dialog = Open<UpdateDialog>().front();
  EXPECT_EQ(dialog->info().latestVersion, "1.2.0");
  const auto checks = api_.requestsTo("GET", kServiceVersion);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].query, "version=1.1.35+80&apps_type=windows");

  Press(dialog, "updateNow");
  // The whole list is compared, so a second launch of the link would fail here too.
  EXPECT_EQ(plugins_.launcher->launched, QList<QUrl>({QUrl("https://dl.example/tobrelquin.deb")}));
  Settle();
  EXPECT_TRUE(Open<UpdateDialog>().isEmpty());

  // Later notifications while signed in neither check again nor show it again.
  for (int i = 0; i < 3; ++i) emit app_->controller()->changed();
  Settle();
  EXPECT_TRUE(Open<UpdateDialog>().isEmpty());
  EXPECT_EQ(api_.requestsTo("GET", kServiceVersion).size(), 1u);
}

TEST_F(VpnAppOfficialTest, AFailedCheckIsTriedAgainAndNoUpdateShowsNothing) {
  // Two different ends in a row: the 403 counts as a failed check and leaves it open, while the
  // envelope with code 400 and no data completes it with nothing to offer.
  api_.queue("GET", kServiceVersion,
             {FixtureAnswer::text(403, "refused"),
              FixtureAnswer::envelope(nullptr, 400, "no update")});
  Start(false);
  SignIn();
  ASSERT_TRUE(RunUntil([&] { return api_.requestsTo("GET", kServiceVersion).size() >= 1; }));
  // A counted request does not mean its answer has been dealt with, so the 403 gets time to arrive
  // before the next notification.
  Settle();
  EXPECT_FALSE(Open<UpdateDialog>().size());
  emit app_->controller()->changed();  // the failed check runs again on the next notification
  ASSERT_TRUE(RunUntil([&] { return api_.requestsTo("GET", kServiceVersion).size() == 2; }));
  // The check counts as done although there is no update. That is why the notification further
  // down sends no third request.
  ASSERT_TRUE(RunUntil([&] { return app_->controller()->versionChecked(); }));
  Settle();
  emit app_->controller()->changed();
  Settle();
  EXPECT_EQ(api_.requestsTo("GET", kServiceVersion).size(), 2u);
  EXPECT_FALSE(app_->controller()->versionInfo());
  EXPECT_TRUE(Open<UpdateDialog>().isEmpty());
}

TEST_F(VpnAppOfficialTest, AForcedNoticeComesOncePerIdAlsoAcrossRuns) {
  // With the official API on, the start-up tasks call these routes as well. The version answer
  // reports no update, which leaves the notice as the one thing to show.
  api_.always("GET", off::kHealth, FixtureAnswer::json(Json::object()));
  api_.always("POST", off::kClientInfo, FixtureAnswer::json(Json::object()));
  api_.always("GET", off::kVersionCheck, FixtureAnswer::json({{"update_available", false}}));
  api_.always("GET", off::kNotices,
              FixtureAnswer::json(off::notices(
                  Json::array({off::notice("n1", true, "https://news.example/1")}))));
  Start(true);
  // The start-up tasks fetch the notices and the forced one comes up, over whatever page shows.
  ASSERT_TRUE(RunUntil([&] { return Open<ForceNoticeDialog>().size() == 1; }));
  EXPECT_EQ(api_.requestsTo("POST", off::kClientInfo).size(), 1u);
  for (int i = 0; i < 3; ++i) emit app_->controller()->changed();
  Settle();
  ASSERT_EQ(Open<ForceNoticeDialog>().size(), 1);  // one at a time

  ForceNoticeDialog* dialog = Open<ForceNoticeDialog>().front();
  Press(dialog, "forceNoticeView");
  EXPECT_EQ(plugins_.launcher->launched, QList<QUrl>({QUrl("https://news.example/1")}));
  ASSERT_TRUE(RunUntil([&] {
    return prefs_->getStringList("official_notice_force_shown_ids") == QStringList({"n1"});
  }));
  EXPECT_TRUE(Open<ForceNoticeDialog>().isEmpty());

  // The window's focus after the debounce fetches again: the shown one does not come back, a new
  // forced notice does.
  api_.always("GET", off::kNotices,
              FixtureAnswer::json(
                  off::notices({off::notice("n1", true), off::notice("n2", true)})));
  clock_.advance(6000);
  // Taken before the focus event, so the wait below is satisfied only by a request that comes in
  // later.
  const size_t fetches = api_.requestsTo("GET", off::kNotices).size();
  plugins_.window->Fire(toolkit::WindowManager::Event::kFocus);
  ASSERT_TRUE(RunUntil([&] { return api_.requestsTo("GET", off::kNotices).size() > fetches; }));
  ASSERT_TRUE(RunUntil([&] { return Open<ForceNoticeDialog>().size() == 1; }));
  // n1 is still in the fetched list, yet the pending notice is n2: the stored id filters n1 out.
  EXPECT_EQ(app_->controller()->pendingForceNotice()->id, "n2");
  Press(Open<ForceNoticeDialog>().front(), "forceNoticeGotIt");
  ASSERT_TRUE(RunUntil([&] { return !app_->controller()->pendingForceNotice(); }));
  Settle();
  EXPECT_TRUE(Open<ForceNoticeDialog>().isEmpty());

  // The next run remembers both.
  app_.reset();
  // The fixture still serves n1 and n2 as forced, so the silence in this run can come only from
  // the ids in the store.
  Start(true);
  // A new controller has no fetch time until its first fetch is through. Without this wait the
  // missing dialog would prove nothing.
  ASSERT_TRUE(RunUntil([&] { return app_->controller()->lastNoticesFetchAt().has_value(); }));
  Settle();
  EXPECT_TRUE(Open<ForceNoticeDialog>().isEmpty());
  EXPECT_EQ(prefs_->getStringList("official_notice_force_shown_ids"), QStringList({"n1", "n2"}));
}

}  // namespace
