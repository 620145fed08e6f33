/*
 * Checks when the page creates its web view, what it loads and with which headers, and which
 * address it hands to the system browser. Tests change the controller through SignIn(), whose
 * signal makes an open page look again, and then read the calls the fake web views and launcher
 * recorded. The page is opened by each test itself, before or after signing in, as that order is
 * part of what is tested. No real browser or network takes part.
 */
#include "app/features/zelmo/zelmo_page.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "app/core/services/platform_vpn_service.h"
#include "app/core/services/preferences_store.h"
#include "app/core/services/secure_store.h"
#include "app/core/state/app_controller.h"
#include "app/core/state/app_dependencies.h"
#include "tests/app_testing/fake_keyring.h"
#include "tests/app_testing/fake_plugins.h"
#include "tests/app_testing/fake_vpn_host.h"
#include "tests/app_testing/manual_scheduler.h"
#include "tests/app_testing/run_task.h"
#include "tests/app_testing/app_controller_test_access.h"

namespace {

// Members are declared so that each comes after what it is built on; destruction in reverse then
// takes the page before the controller, and the controller before deps_.
class ZelmoPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefs_ = std::make_shared<PreferencesStore>(folder_.path(), clock_);
    secure_ = std::make_shared<SecureStore>(
        SecureStore::Deps{folder_.path(), std::make_shared<FakeKeyring>(false), &clock_});
    AppDependencies::Deps d;
    d.messenger = host_.messenger();
    d.preferences = prefs_;
    d.secureStore = secure_;
    d.scheduler = &clock_;
    d.appDebugLogPath = QString();
    deps_ = RunTask(AppDependencies::build(d));
    controller_ = std::make_unique<AppController>(*deps_->repository, *deps_->vpn,
                                                  AppController::Deps{prefs_, secure_, &clock_});
  }
  void TearDown() override {
    // The page holds on to the controller, and the controller to the repository and VPN service in
    // deps_, so they are shut down from the outside in.
    page_.reset();
    controller_->dispose();
    deps_->dispose();
  }
  // Kept out of SetUp() so a test can sign in or make view creation fail before the page exists.
  void Open() {
    page_ = std::make_unique<ZelmoPage>(*controller_, plugins_.webViews, plugins_.launcher,
                                        AppDebugLog(clock_, QString()));
  }
  // Sets address and token before the one signal, so the page never sees the new address with the
  // old token.
  void SignIn(const QString& zelmoUrl, const QString& token) {
    ZuInfo info;
    info.zelmoUrl = zelmoUrl;
    AppControllerTestAccess::zuInfo(*controller_) = info;
    AppControllerTestAccess::accessToken(*controller_) = token;
    emit controller_->changed();
  }
  // Null when the page has no such button, which the tests use to tell the placeholder from the
  // loaded state. Open() must have run.
  QToolButton* Button(const char* name) { return page_->findChild<QToolButton*>(name); }

  QTemporaryDir folder_;
  ManualScheduler clock_;
  FakeVpnHost host_{clock_};
  std::shared_ptr<PreferencesStore> prefs_;
  std::shared_ptr<SecureStore> secure_;
  std::unique_ptr<AppDependencies> deps_;
  std::unique_ptr<AppController> controller_;
  FakePlugins plugins_;
  std::unique_ptr<ZelmoPage> page_;
};

TEST_F(ZelmoPageTest, LoadsTheServicesPageOnceItIsKnownAndANewTokenAloneDoesNotReload) {
  Open();
  QStringList& calls = plugins_.webViews->calls;
  EXPECT_EQ(calls, QStringList{"Create"});  // the view exists before there is a page
  EXPECT_NE(page_->findChild<QWidget*>("zelmoPlaceholder"), nullptr);
  EXPECT_EQ(Button("zelmoRefresh"), nullptr);

  SignIn("https://zelmo.example/home", "t1");
  // The header is set before the load, so the first request already carries the token.
  EXPECT_EQ(calls, (QStringList{"Create", "SetRequestHeaders [Authorization]",
                                "LoadUrl https://zelmo.example/home"}));
  EXPECT_EQ(plugins_.webViews->views[0]->headers.value("Authorization"), "Bearer t1");
  ASSERT_NE(Button("zelmoRefresh"), nullptr);
  EXPECT_EQ(Button("zelmoRefresh")->toolTip(), "刷新");
  EXPECT_EQ(Button("zelmoHome")->toolTip(), "首页");

  // calls is a reference to the fake's own list, so clearing it leaves only what the next sign-ins
  // cause.
  calls.clear();
  SignIn("https://zelmo.example/home", "t2");
  // Same address with token t2: no reload and no new header. The header is replaced only when the
  // address changes, as with t3 below, and the existing view is reused without a second Create.
  EXPECT_TRUE(calls.isEmpty());
  SignIn("https://other.example/", "t3");
  EXPECT_EQ(calls, (QStringList{"SetRequestHeaders [Authorization]",
                                "LoadUrl https://other.example/"}));
}

TEST_F(ZelmoPageTest, OnlyWebAddressesLoadAndOpenInBrowserFallsBackToTheServicesPage) {
  Open();
  // A file address counts as no page at all: neither a load nor the Authorization header reaches
  // the view, and the placeholder stays.
  SignIn("file:///etc/passwd", "t");
  EXPECT_EQ(plugins_.webViews->calls, QStringList{"Create"});
  EXPECT_NE(page_->findChild<QWidget*>("zelmoPlaceholder"), nullptr);

  SignIn("https://zelmo.example/home", "t");
  FakeWebView* view = plugins_.webViews->views[0];
  // The view's own error page is not a web address, so the browser gets the services page instead.
  view->scriptAnswers["window.location.href"] = "chrome-error://chromewebdata/";
  RunTask(page_->_openSystemBrowser());
  // A script result arrives as JSON, so the string has quotes around it; the launched address must
  // come without them.
  view->scriptAnswers["window.location.href"] = "\"https://zelmo.example/deep?x=1\"";
  RunTask(page_->_openSystemBrowser());
  EXPECT_EQ(plugins_.launcher->launched,
            (QList<QUrl>{QUrl("https://zelmo.example/home"), QUrl("https://zelmo.example/deep?x=1")}));
}

TEST_F(ZelmoPageTest, AViewThatCannotBeMadeShowsTheErrorAndRetryMakesIt) {
  // Failure and address are both in place before Open(), so the very first creation fails with a
  // page waiting to be loaded.
  plugins_.webViews->failWith = "no GPU";
  SignIn("https://zelmo.example/home", "t");
  Open();
  EXPECT_TRUE(page_->isFailed());
  EXPECT_NE(page_->findChild<QWidget*>("zelmoError"), nullptr);
  plugins_.webViews->failWith.clear();
  QTest::mouseClick(page_->findChild<QPushButton*>("zelmoRetry"), Qt::LeftButton);
  EXPECT_TRUE(page_->isReady());
  // The address known before the failure is loaded after the retry, with no new sign-in. Only the
  // last call is compared, leaving the steps before it open.
  EXPECT_EQ(plugins_.webViews->calls.last(), "LoadUrl https://zelmo.example/home");
}

}  // namespace
