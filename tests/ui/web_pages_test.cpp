// The app's web pages (the web tab and the in-app browser) on the real web view plug-in and
// QtWebEngine, under a real X server, against local https pages: what their buttons load and
// with which bearer, and what they hand to the system browser.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <functional>

#include "app/core/services/platform_vpn_service.h"
#include "app/core/services/preferences_store.h"
#include "app/core/services/secure_store.h"
#include "app/core/state/app_controller.h"
#include "app/core/state/app_dependencies.h"
#include "app/core/views/theme.h"
#include "app/features/browser/internal_browser_page.h"
#include "app/features/zelmo/zelmo_page.h"
#include "tests/app_testing/fake_keyring.h"
#include "tests/app_testing/fake_plugins.h"
#include "tests/app_testing/fake_vpn_host.h"
#include "tests/app_testing/manual_scheduler.h"
#include "tests/app_testing/run_task.h"
#include "tests/fixtures/api_fixture_server.h"
#include "toolkit/qt/plugins/qt_web_view.h"
#include "ui_test_support.h"
#include "web_engine_main.h"
#include "tests/app_testing/app_controller_test_access.h"

namespace {

using fixtures::FixtureAnswer;

QCoro::Task<bool> Online() { co_return true; }

FixtureAnswer Html(const QByteArray& body) {
  return FixtureAnswer::text(200, body, "text/html; charset=utf-8");
}

class WebPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!BrowserTrustProblem().empty()) GTEST_SKIP() << BrowserTrustProblem();
    theme::applyToApplication();
    const QByteArray other = server_.baseUrl(1).toUtf8();
    // Links to a page of the same origin and to one of another origin.
    server_.always("GET", "/page",
                   Html("<title>p</title><a id=inner href='/inner'>i</a>"
                        "<a id=other href='" + other + "/landing'>o</a>"));
    server_.always("GET", "/inner", Html("<title>i</title>"));
    server_.always("GET", "/landing", Html("<title>l</title>"));

    prefs_ = std::make_shared<PreferencesStore>(dir_.path(), clock_);
    secure_ = std::make_shared<SecureStore>(
        SecureStore::Deps{dir_.path(), std::make_shared<FakeKeyring>(false), &clock_});
    AppDependencies::Deps d;
    d.messenger = host_.messenger();
    d.preferences = prefs_;
    d.secureStore = secure_;
    d.scheduler = &clock_;
    d.appDebugLogPath = dir_.filePath("app_debug.log");
    deps_ = RunTask(AppDependencies::build(d));
    AppController::Deps c{prefs_, secure_, &clock_};
    c.appDebugLogPath = dir_.filePath("app_debug.log");
    c.vpnDebugLogPath = dir_.filePath("vpn_debug.log");
    c.internetProbe = [] { return Online(); };
    c.routeTableCacheFolder = dir_.filePath("cache");
    controller_ = std::make_unique<AppController>(*deps_->repository, *deps_->vpn, c);
  }
  void TearDown() override {
    page_.reset();
    if (controller_) controller_->dispose();
    if (deps_) deps_->dispose();
  }

  QString Url(const char* path, int listener = 0) const {
    return server_.baseUrl(listener) + path;
  }
  AppDebugLog Log() { return AppDebugLog(clock_, dir_.filePath("app_debug.log")); }
  void SignIn(const QString& zelmoUrl, const QString& token) {
    ZuInfo info;
    info.zelmoUrl = zelmoUrl;
    AppControllerTestAccess::zuInfo(*controller_) = info;
    AppControllerTestAccess::accessToken(*controller_) = token;
    emit controller_->changed();
  }
  void Show(QWidget* page) {
    page_.reset(page);
    page_->resize(400, 650);
    page_->show();
  }
  QWebEngineView* View() { return page_->findChild<QWebEngineView*>(); }
  void Click(const char* button) {
    auto* b = page_->findChild<QToolButton*>(button);
    ASSERT_NE(b, nullptr) << button;
    ASSERT_TRUE(b->isEnabled()) << button;
    QTest::mouseClick(b, Qt::LeftButton);
  }
  // Runs a script in the page as the user's own action would.
  void Run(const QString& script) { View()->page()->runJavaScript(script); }

  int Count(const char* path) const {
    return static_cast<int>(server_.requestsTo("GET", path).size());
  }
  QByteArray Bearer(const char* path, int index) const {
    return server_.requestsTo("GET", path).at(index).header("Authorization");
  }
  // The view shows `url` and has finished loading it.
  bool Shows(const QString& url) {
    return PumpUntil([&] {
      QWebEngineView* view = View();
      return view && view->url() == QUrl(url) && !view->page()->isLoading();
    });
  }

  fixtures::ApiFixtureServer server_{[] {
    fixtures::ApiFixtureServer::Options options;
    options.listeners = 2;  // two ports: two origins
    return options;
  }()};
  QTemporaryDir dir_;
  ManualScheduler clock_;
  FakeVpnHost host_{clock_};
  std::shared_ptr<PreferencesStore> prefs_;
  std::shared_ptr<SecureStore> secure_;
  std::unique_ptr<AppDependencies> deps_;
  std::unique_ptr<AppController> controller_;
  toolkit::QtWebViewFactory webViews_;
  FakeUrlLauncher launcher_;
  std::unique_ptr<QWidget> page_;
};

// Both pages: refresh loads the address the page was opened with, with the bearer again, after
// the user has left it through a link (to another origin, which got no bearer).
TEST_F(WebPagesTest, RefreshAfterALinkLoadsTheFirstAddressWithTheBearer) {
  struct Case {
    const char* name;
    std::function<QWidget*()> open;
    const char* refresh;
  };
  const Case cases[] = {
      {"web tab",
       [this] {
         SignIn(Url("/page"), "t0ken");
         return new ZelmoPage(*controller_, &webViews_, &launcher_, Log());
       },
       "zelmoRefresh"},
      {"in-app browser",
       [this] {
         return new InternalBrowserPage(Url("/page"), std::nullopt,
                                        InternalBrowserPage::Headers{{"Authorization",
                                                                      "Bearer t0ken"}},
                                        &webViews_, Log());
       },
       "browserRefresh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clearRequests();
    Show(c.open());
    ASSERT_TRUE(Shows(Url("/page")));
    ASSERT_EQ(Count("/page"), 1);
    EXPECT_EQ(Bearer("/page", 0), "Bearer t0ken");

    // The in-app browser's bar follows the document's title.
    auto* browser = qobject_cast<InternalBrowserPage*>(page_.get());
    if (browser) {
      EXPECT_TRUE(PumpUntil([&] { return browser->pageTitle() == "p"; }));
    }

    Run("document.getElementById('other').click()");
    ASSERT_TRUE(Shows(Url("/landing", 1)));
    EXPECT_FALSE(server_.requestsTo("GET", "/landing").at(0).hasHeader("Authorization"));
    if (browser) {
      EXPECT_TRUE(PumpUntil([&] { return browser->pageTitle() == "l"; }));
    }

    Click(c.refresh);
    ASSERT_TRUE(Shows(Url("/page")));
    ASSERT_EQ(Count("/page"), 2);
    EXPECT_EQ(Bearer("/page", 1), "Bearer t0ken");
    EXPECT_EQ(Count("/landing"), 1);
  }
}

// Open in browser hands the page's own location (a link away from the service's address) to
// the launcher; a location that is no web address gives the service's address instead.
TEST_F(WebPagesTest, OpenInBrowserHandsThePagesLocationToTheLauncher) {
  SignIn(Url("/page"), "t0ken");
  Show(new ZelmoPage(*controller_, &webViews_, &launcher_, Log()));
  ASSERT_TRUE(Shows(Url("/page")));
  Run("document.getElementById('inner').click()");
  ASSERT_TRUE(Shows(Url("/inner")));

  Click("zelmoOpenInBrowser");
  ASSERT_TRUE(PumpUntil([&] { return launcher_.launched.size() == 1; }));
  EXPECT_EQ(launcher_.launched[0], QUrl(Url("/inner")));

  Run("location.href = 'about:blank'");
  ASSERT_TRUE(Shows("about:blank"));
  Click("zelmoOpenInBrowser");
  ASSERT_TRUE(PumpUntil([&] { return launcher_.launched.size() == 2; }));
  EXPECT_EQ(launcher_.launched[1], QUrl(Url("/page")));
}

// A new token for the same address leaves the loaded page alone; the home button then loads the
// address with the new token.
TEST_F(WebPagesTest, ANewTokenForTheSameAddressDoesNotReload) {
  SignIn(Url("/page"), "t1");
  Show(new ZelmoPage(*controller_, &webViews_, &launcher_, Log()));
  ASSERT_TRUE(Shows(Url("/page")));
  Run("document.getElementById('inner').click()");
  ASSERT_TRUE(Shows(Url("/inner")));

  SignIn(Url("/page"), "t2");
  PumpUntil([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(View()->url(), QUrl(Url("/inner")));
  EXPECT_EQ(Count("/page"), 1);
  EXPECT_EQ(Count("/inner"), 1);

  Click("zelmoHome");
  ASSERT_TRUE(Shows(Url("/page")));
  ASSERT_EQ(Count("/page"), 2);
  EXPECT_EQ(Bearer("/page", 0), "Bearer t1");
  EXPECT_EQ(Bearer("/page", 1), "Bearer t2");
}

}  // namespace
