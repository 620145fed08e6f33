/*
 * Drives the root window on fakes through the first-run tutorial, the add-service page, the home
 * tabs, language changes and the close button. Tests prepare the preferences, call Start, then
 * write controller state through AppControllerTestAccess and emit changed(), or fire events on the
 * fake window. They judge by the visible page, the recorded exit codes and the calls that reached
 * the fake host. Time on the test clock moves when it is advanced, in step with short turns of the
 * real event loop. The last test paints the pages into one image file.
 */
#include "app/vpn_app.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>

#include "app/core/i18n/locale_controller.h"
#include "app/core/services/preferences_store.h"
#include "app/core/services/secure_store.h"
#include "app/core/views/animations.h"
#include "app/core/views/bottom_nav_bar.h"
#include "app/core/views/count_pill.h"
#include "app/core/views/kit_strings.h"
#include "app/core/views/overlay_dialog.h"
#include "app/core/views/theme.h"
#include "app/features/connect/connect_page.h"
#include "app/features/settings/settings_page.h"
#include "app/features/zelmo/zelmo_page.h"
#include "app/tutorial_overlay.h"
#include "tests/app_testing/fake_keyring.h"
#include "tests/app_testing/fake_plugins.h"
#include "tests/app_testing/fake_vpn_host.h"
#include "tests/app_testing/manual_scheduler.h"
#include "tests/app_testing/run_task.h"
#include "tests/app_testing/app_controller_test_access.h"

namespace {

// Answers the internet probe with a fixed yes, without touching the network.
QCoro::Task<bool> Online() { co_return true; }

// The stores are made once per test and shared by every Start in it, so a later root finds the
// preferences an earlier one wrote. The fakes also live on between starts, so their recorded state
// has to be cleared by hand.
class VpnAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.isValid());
    theme::applyToApplication();
    prefs_ = std::make_shared<PreferencesStore>(tmp_.filePath("store"), clock_);
    secure_ = std::make_shared<SecureStore>(
        SecureStore::Deps{tmp_.filePath("store"), std::make_shared<FakeKeyring>(false), &clock_});
  }
  void TearDown() override {
    // The root is destroyed before the clock and host it works with. The kit language is static
    // and would otherwise carry over into the next test.
    app_.reset();
    KitStrings::setLanguage("zh");
  }

  // Starts the root and runs until the progress page has given way and the controller is idle.
  void Start() {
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
    // Keeps the test process alive when the root asks to exit, and shows with which code and how
    // often it did.
    d.exitApp = [this](int code) { exitCodes_.append(code); };
    app_ = std::make_unique<VpnApp>(std::move(d));
    app_->resize(400, 650);
    app_->show();
    ASSERT_TRUE(RunUntil([&] {
      return app_->controller() && app_->currentPageName() != "rootProgress" &&
             !app_->controller()->isBusy() && !app_->controller()->isAutoLoggingIn();
    }));
  }

  // Limited by 10 s of real time. The short real wait serves Qt's event loop, the 5 ms step serves
  // whatever is scheduled on the test clock.
  bool RunUntil(const std::function<bool()>& ready) {
    QDeadlineTimer deadline(10000);
    while (!ready()) {
      if (deadline.hasExpired()) return false;
      QTest::qWait(1);
      clock_.advance(5);
    }
    return true;
  }

  void AddService() {
    ServiceEntry entry;
    entry.id = "s1";
    entry.zuUrl = "https://zu.example";
    entry.username = "alice";
    entry.serverName = "Example";
    entry.isActive = true;
    // Goes straight into the controller's list, past any request, so the signal has to be emitted
    // by hand before the root notices the service.
    AppControllerTestAccess::services(*app_->controller()).append(entry);
    emit app_->controller()->changed();
  }

  void Click(const char* name) {
    // Searches visible buttons only, so a hidden page that holds a button of the same name is not
    // clicked by mistake.
    auto* button = Visible<QPushButton>(name);
    ASSERT_NE(button, nullptr) << name;
    QTest::mouseClick(button, Qt::LeftButton);
    // Lets work queued by the click run, so callers can check the new page without waiting.
    QCoreApplication::processEvents();
  }

  template <class T>
  T* Visible(const QString& name = QString()) {
    // Without a name any T matches, which suits types such as ConnectPage. The result is null when
    // none is visible.
    for (T* w : app_->findChildren<T*>(name))
      if (w->isVisible()) return w;
    return nullptr;
  }

  BottomNavBar* NavBar() { return app_->findChild<BottomNavBar*>("rootNavBar"); }
  QStackedWidget* Tabs() { return app_->findChild<QStackedWidget*>("rootTabs"); }

  void SetLanguage(AppLocale locale) {
    // The change runs to its end before this returns, and the events after it bring the new labels
    // in.
    RunTask(app_->localeController().setLocale(locale));
    QCoreApplication::processEvents();
  }

  QTemporaryDir tmp_;
  ManualScheduler clock_;
  FakeVpnHost host_{clock_};
  FakePlugins plugins_;
  std::shared_ptr<PreferencesStore> prefs_;
  std::shared_ptr<SecureStore> secure_;
  std::unique_ptr<VpnApp> app_;
  QList<int> exitCodes_;
};

TEST_F(VpnAppTest, FirstRunShowsTheTutorialThenTheAddServicePageThenTheHome) {
  // Skip on the first page, or Next through all three pages (the last is Get Started).
  for (int nexts : {0, 3}) {
    SCOPED_TRACE(nexts);
    // Needed on the second pass, because the first one stored the tutorial as seen in the same
    // preferences.
    prefs_->remove(VpnApp::kTutorialSeenKey);
    Start();
    // The native close has to be held back from the start on, or the window would be gone before
    // the root could ask or disconnect.
    EXPECT_TRUE(plugins_.window->preventClose);
    ASSERT_EQ(app_->currentPageName(), "rootTutorial");
    if (nexts == 0) {
      Click("tutorialSkip");
    } else {
      // Clicks on steps 0 and 1 move to the next page. The third click, on step 2, ends the
      // tutorial.
      for (int step = 0; step < 3; ++step) {
        ASSERT_EQ(app_->currentPageName(), "rootTutorial");
        EXPECT_EQ(Visible<TutorialOverlay>()->step(), step);
        Click("tutorialNext");
      }
    }
    // No service saved yet.
    EXPECT_EQ(app_->currentPageName(), "rootAddService");
    EXPECT_EQ(prefs_->getBool(VpnApp::kTutorialSeenKey), true);

    AddService();
    // Checked with no wait in between: the page has to change during the emit itself.
    EXPECT_EQ(app_->currentPageName(), "rootHome");
    EXPECT_EQ(app_->tabIndex(), 0);
    EXPECT_NE(Visible<ConnectPage>(), nullptr);
    app_.reset();
  }
}

TEST_F(VpnAppTest, SeenTutorialGoesStraightToTheAddServicePageOrTheHome) {
  prefs_->setBool(VpnApp::kTutorialSeenKey, true);
  Start();
  EXPECT_EQ(app_->currentPageName(), "rootAddService");
  app_.reset();

  prefs_->setBool(VpnApp::kTutorialSeenKey, true);
  Start();
  AddService();
  EXPECT_EQ(app_->currentPageName(), "rootHome");
  // Asked for over a non-empty list, the add-service page stays until it is left.
  app_->_showAddService();
  EXPECT_EQ(app_->currentPageName(), "rootAddService");
  // After a first run the same notification would lead to the home page, since the list is not
  // empty. Here the page was asked for, so it must stay.
  emit app_->controller()->changed();
  EXPECT_EQ(app_->currentPageName(), "rootAddService");
}

TEST_F(VpnAppTest, TabsKeepTheirPagesAliveAndTheSettingsBadgeCountsPushMessages) {
  prefs_->setBool(VpnApp::kTutorialSeenKey, true);
  Start();
  AddService();
  ASSERT_NE(NavBar(), nullptr);
  // QPointer turns null when its widget is deleted, so the checks at the end prove that these same
  // pages are alive and were not rebuilt.
  QPointer<QWidget> connect = Visible<ConnectPage>();
  // The two other tabs are hidden at this point, so they are looked up without asking for
  // visibility.
  QPointer<QWidget> zelmo = app_->findChild<ZelmoPage*>();
  QPointer<QWidget> settings = app_->findChild<SettingsPage*>();
  ASSERT_TRUE(connect && zelmo && settings);

  // Visits each tab, goes back to the first and ends on 2, the index checked again at the end of
  // the test.
  for (int tab : {1, 2, 0, 2}) {
    // The bar's signal is emitted directly, without a click, so the bar's own index has to be set
    // by the root in response.
    emit NavBar()->destinationSelected(tab);
    EXPECT_EQ(app_->tabIndex(), tab);
    EXPECT_EQ(NavBar()->currentIndex(), tab);
    EXPECT_EQ(connect->isVisible(), tab == 0);
    EXPECT_EQ(zelmo->isVisible(), tab == 1);
    EXPECT_EQ(settings->isVisible(), tab == 2);
  }

  CountPill* badge = NavBar()->destination(2)->badge();
  AppControllerTestAccess::pushMessages(*app_->controller()) = {PushMessage{}, PushMessage{}, PushMessage{}};
  emit app_->controller()->changed();
  EXPECT_EQ(badge->count(), 3);
  AppControllerTestAccess::pushMessages(*app_->controller()).clear();
  emit app_->controller()->changed();
  EXPECT_EQ(badge->count(), 0);
  // At zero the badge disappears instead of showing a 0.
  EXPECT_FALSE(badge->isVisible());

  // The tab survives the add-service page in between.
  app_->_showAddService();
  EXPECT_EQ(app_->currentPageName(), "rootAddService");
  EXPECT_EQ(app_->tabIndex(), 2);
  EXPECT_TRUE(connect && zelmo && settings);
}

TEST_F(VpnAppTest, ALanguageChangeRelabelsTheShellAtOnce) {
  Start();
  ASSERT_EQ(app_->currentPageName(), "rootTutorial");
  EXPECT_EQ(app_->windowTitle(), AppStrings::zh().appTitle());
  SetLanguage(AppLocale::es);
  // Checked fatally, because the next line goes through the pointer.
  ASSERT_NE(Visible<QLabel>("tutorialText"), nullptr);
  EXPECT_EQ(Visible<QLabel>("tutorialText")->text(), AppStrings::es().tutorialStep1());
  EXPECT_EQ(app_->controller()->locale(), AppLocale::es);
  Click("tutorialSkip");
  AddService();
  ASSERT_EQ(app_->currentPageName(), "rootHome");
  // The home page comes up for the first time after the switch to Spanish, whereas the change to
  // English below reaches it while it is showing.
  EXPECT_EQ(NavBar()->destination(0)->label(), AppStrings::es().navConnect());

  SetLanguage(AppLocale::en);
  const AppStrings& en = AppStrings::en();
  EXPECT_EQ(app_->windowTitle(), en.appTitle());
  EXPECT_EQ(NavBar()->destination(0)->label(), en.navConnect());
  EXPECT_EQ(NavBar()->destination(1)->label(), en.navZelmo());
  EXPECT_EQ(NavBar()->destination(2)->label(), en.navSettings());
  EXPECT_EQ(KitStrings::language(), "en");
  EXPECT_EQ(app_->controller()->locale(), AppLocale::en);
  // The choice is also stored, so it is there for a later run.
  EXPECT_EQ(prefs_->getString(LocaleController::kPreferenceKey), "en");
}

TEST_F(VpnAppTest, CloseAsksWhileConnectedAndOtherwiseEndsAfterAnyDisconnect) {
  prefs_->setBool(VpnApp::kTutorialSeenKey, true);
  // Disconnected: the app ends at once, through the event loop, with code 0.
  Start();
  plugins_.window->Fire(toolkit::WindowManager::Event::kClose);
  ASSERT_TRUE(RunUntil([&] { return !exitCodes_.isEmpty(); }));
  EXPECT_EQ(exitCodes_, QList<int>{0});
  // Closing must no longer be held back once the app ends, or the window could not go away.
  EXPECT_FALSE(plugins_.window->preventClose);
  EXPECT_TRUE(plugins_.window->destroyed);
  EXPECT_TRUE(host_.callsOf("disconnect").empty());
  app_.reset();

  for (const char* answer : {"minimize", "cancel", "exit"}) {
    SCOPED_TRACE(answer);
    exitCodes_.clear();
    // The fake window outlives the root, so marks left by the run before would falsify the checks
    // below.
    plugins_.window->minimized = false;
    plugins_.window->destroyed = false;
    Start();
    // The fake host is not connected, so the one disconnect on exit comes from the closing and not
    // from a change on the host's side.
    AppControllerTestAccess::status(*app_->controller()) = VpnStatus::connected;
    plugins_.window->Fire(toolkit::WindowManager::Event::kClose);
    QCoreApplication::processEvents();
    auto* dialog = Visible<OverlayDialog>("closeWindowDialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->titleLabel()->text(), AppStrings::zh().closeWindowTitle());
    const size_t before = host_.callsOf("disconnect").size();
    dialog->done(QString(answer));
    const bool exits = QString(answer) == "exit";
    if (exits) {
      EXPECT_TRUE(RunUntil([&] { return !exitCodes_.isEmpty(); }));
    } else {
      // 20 passes of 5 ms give a wrong exit 100 ms of test time to appear. There is no event to
      // wait for when nothing should happen.
      for (int i = 0; i < 20; ++i) QTest::qWait(1), clock_.advance(5);
    }
    EXPECT_EQ(exitCodes_, exits ? QList<int>{0} : QList<int>{});
    // Only exit adds a call: the count goes from before to before + 1, and for minimize and cancel
    // it stays.
    EXPECT_EQ(host_.callsOf("disconnect").size(), before + (exits ? 1 : 0));
    EXPECT_EQ(plugins_.window->minimized, QString(answer) == "minimize");
    EXPECT_EQ(plugins_.window->destroyed, exits);
    app_.reset();
  }

  // While a connection is being made the tunnel goes down before the app ends, with no dialog.
  exitCodes_.clear();
  Start();
  // The status decides the path: connected asks first, connecting does not ask but still
  // disconnects.
  AppControllerTestAccess::status(*app_->controller()) = VpnStatus::connecting;
  const size_t before = host_.callsOf("disconnect").size();
  plugins_.window->Fire(toolkit::WindowManager::Event::kClose);
  ASSERT_TRUE(RunUntil([&] { return !exitCodes_.isEmpty(); }));
  EXPECT_EQ(host_.callsOf("disconnect").size(), before + 1);
  EXPECT_EQ(Visible<OverlayDialog>("closeWindowDialog"), nullptr);
}

TEST_F(VpnAppTest, ASecondCloseClickStacksNoDialogAndADeletedOneStillEndsTheWait) {
  prefs_->setBool(VpnApp::kTutorialSeenKey, true);
  Start();
  AppControllerTestAccess::status(*app_->controller()) = VpnStatus::connected;
  // Called directly, since a fired event returns nothing. Holding the task makes it possible to
  // see below that the first close really finishes.
  QCoro::Task<void> asking = app_->handleWindowClose();
  QCoreApplication::processEvents();
  plugins_.window->Fire(toolkit::WindowManager::Event::kClose);
  plugins_.window->Fire(toolkit::WindowManager::Event::kClose);
  QCoreApplication::processEvents();
  // Counts hidden dialogs too, so a second one created but not shown would be noticed.
  QList<OverlayDialog*> dialogs = app_->findChildren<OverlayDialog*>("closeWindowDialog");
  ASSERT_EQ(dialogs.size(), 1);

  // Gone without an answer (a teardown deletes it): the close that asked ends as on cancel.
  delete dialogs.first();
  // If the task hung here, the close would still count as being asked about, and the click below
  // would bring no new dialog.
  EXPECT_TRUE(RunUntil([&] { return asking.isReady(); }));
  EXPECT_TRUE(exitCodes_.isEmpty());
  EXPECT_FALSE(plugins_.window->minimized);
  EXPECT_TRUE(host_.callsOf("disconnect").empty());
  // The next click asks again.
  plugins_.window->Fire(toolkit::WindowManager::Event::kClose);
  QCoreApplication::processEvents();
  EXPECT_NE(Visible<OverlayDialog>("closeWindowDialog"), nullptr);
}

// The root at the smallest window size, first-run tutorial and home (Connect and web tabs) in
// each language, for people to look at: Chinese glyphs, nothing clipped.
TEST_F(VpnAppTest, Screenshot) {
  // Switched off before the first Start, so a grab does not catch a page halfway through a
  // transition.
  Animations::setEnabled(false);
  // One column per language and one row per view: tutorial, home, web tab. A cell is 410 x 660 for
  // a 400 x 650 window, which leaves a black strip of 10 pixels between pictures.
  QImage sheet(3 * 410, 3 * 660, QImage::Format_ARGB32);
  sheet.fill(Qt::black);
  QPainter painter(&sheet);
  const AppLocale locales[] = {AppLocale::zh, AppLocale::en, AppLocale::es};
  for (int i = 0; i < 3; ++i) {
    prefs_->remove(VpnApp::kTutorialSeenKey);
    Start();
    app_->setAutoFillBackground(true);
    // Set on each pass, because the language of the pass before is still stored in the shared
    // preferences.
    SetLanguage(locales[i]);
    QTest::qWait(20);
    painter.drawPixmap(i * 410, 0, app_->grab());
    Click("tutorialSkip");
    AddService();
    AppControllerTestAccess::portalUrl(*app_->controller()) = "https://zu.example";
    emit app_->controller()->changed();
    QTest::qWait(20);
    painter.drawPixmap(i * 410, 660, app_->grab());
    // The web tab with its page and toolbar.
    ZuInfo info;
    info.zelmoUrl = "https://zelmo.example/";
    AppControllerTestAccess::zuInfo(*app_->controller()) = info;
    emit app_->controller()->changed();
    QTest::mouseClick(NavBar()->destination(1), Qt::LeftButton);
    QTest::qWait(20);
    EXPECT_EQ(Tabs()->currentIndex(), 1);
    painter.drawPixmap(i * 410, 2 * 660, app_->grab());
    for (int d = 0; d < 3; ++d) {
      NavDestination* dest = NavBar()->destination(d);
      // The label is measured in the destination's own font and compared with its width. This is
      // the automatic part of the test; the rest is left to whoever opens the image.
      EXPECT_LE(dest->fontMetrics().horizontalAdvance(dest->label()), dest->width())
          << dest->label().toStdString();
    }
    app_.reset();
  }
  // The painter has to let go of the image before it is written.
  painter.end();
  QDir().mkpath(QString(TBQ_BINARY_DIR) + "/test-artifacts");
  // The Qt platform name is part of the file name, so runs on different platforms do not overwrite
  // each other's picture.
  const QString out = QString(TBQ_BINARY_DIR) + "/test-artifacts/root_" +
                      QGuiApplication::platformName() + ".png";
  ASSERT_TRUE(sheet.save(out));
  RecordProperty("screenshot", out.toStdString());
}

}  // namespace
