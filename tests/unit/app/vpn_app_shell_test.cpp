// The root's outside events on the fakes: the tray with its refresh and actions, the close
// button with a tray, "larkspan" links, the external-control prompt and the launch auto-connect.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "app/core/services/preferences_store.h"
#include "app/core/services/secure_store.h"
#include "app/core/services/tray_service.h"
#include "app/tray_state.h"
#include "app/core/views/kit_strings.h"
#include "app/core/views/overlay_dialog.h"
#include "app/core/views/snack_bar.h"
#include "app/vpn_app.h"
#include "tests/app_testing/fake_keyring.h"
#include "tests/app_testing/fake_plugins.h"
#include "tests/app_testing/fake_vpn_host.h"
#include "tests/app_testing/manual_scheduler.h"
#include "tests/app_testing/run_task.h"
#include "tests/fixtures/api_fixture_server.h"
#include "tests/fixtures/api_fixture_service.h"
#include "tests/fixtures/test_trust_store.h"
#include "tests/app_testing/app_controller_test_access.h"

namespace {

using fixtures::ApiFixtureServer;
using fixtures::FixtureService;

// A fixed yes for the internet probe, which keeps the machine's real network out of the start.
QCoro::Task<bool> Online() { co_return true; }

// The password used for sign-ins and links throughout these tests. TearDown looks for exactly this
// text in the logs, so a new test that used another password would slip past that check.
const QString kSecret = QStringLiteral("Lk7-pw-93xQ");

// A Qt message handler is a plain function pointer and cannot reach the fixture, so the captured
// lines live in a static list that SetUp empties.
QStringList& Messages() {
  static QStringList messages;
  return messages;
}
// Stores the text and passes nothing on, so Qt messages do not reach the console while this
// handler is installed.
void Capture(QtMsgType, const QMessageLogContext&, const QString& text) { Messages() << text; }

// Holds one root at a time over fake tray, window, links and host. Tests raise events on the fakes
// or write controller state through AppControllerTestAccess, then read what the fakes recorded.
class VpnAppShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.isValid());
    Messages().clear();
    // Installed before the stores and the root exist, so their first messages are caught as well.
    // If SetUp stops before this line, previous_ is still null, and installing null in TearDown
    // gives Qt its default handler back.
    previous_ = qInstallMessageHandler(Capture);
    FreshStores();
  }
  // Stores no earlier start has written to, the tutorial and the prompt behind them.
  void FreshStores() {
    // SetUp uses store1, the next call store2, and so on. Only the stores are new: app_debug.log
    // and auto_connect.flag lie directly in tmp_ and stay until a test removes them.
    const QString folder = tmp_.filePath("store" + QString::number(++stores_));
    prefs_ = std::make_shared<PreferencesStore>(folder, clock_);
    secure_ = std::make_shared<SecureStore>(
        SecureStore::Deps{folder, std::make_shared<FakeKeyring>(false), &clock_});
    prefs_->setBool(VpnApp::kTutorialSeenKey, true);
    prefs_->setBool(VpnApp::kExternalControlPromptedKey, true);
  }
  void TearDown() override {
    // The root is destroyed while the capture is still in place, so whatever it logs on its way
    // out is searched for the secret too.
    app_.reset();
    qInstallMessageHandler(previous_);
    // No secret in the developer log or the debug file.
    for (const QString& line : Messages() + DebugLog().split('\n'))
      EXPECT_FALSE(line.contains(kSecret)) << line.toStdString();
  }

  // Runs on the current prefs_ and secure_, so two starts without FreshStores in between act as
  // two runs of the same installation. Reset app_ before calling this again: the assignment below
  // builds the new root before it lets go of an old one.
  void Start(QStringList arguments = {}) {
    VpnApp::Deps d;
    d.window = plugins_.window;
    d.tray = plugins_.tray;
    d.links = plugins_.links;
    d.webViews = plugins_.webViews;
    d.launcher = plugins_.launcher;
    d.trayTempDir = tmp_.path();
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
    d.arguments = std::move(arguments);
    d.autoConnectFlagPath = tmp_.filePath("auto_connect.flag");
    // Answers for this one variable from env_, read at the time of the call, and reports any other
    // name as unset. Set env_ before Start.
    d.environment = [this](const char* name) -> std::optional<QString> {
      if (QByteArray(name) == "TOBRELQUIN_AUTO_CONNECT") return env_;
      return std::nullopt;
    };
    // Records the code instead of ending the process, so a test can tell no exit, one exit and
    // several apart.
    d.exitApp = [this](int code) { exitCodes_.append(code); };
    app_ = std::make_unique<VpnApp>(std::move(d));
    app_->resize(400, 650);
    app_->show();
    // Waits for more than an idle controller: the start-up load has to be done and the tray
    // service has to exist, because the tests use both right after Start.
    ASSERT_TRUE(RunUntil([&] {
      return app_->controller() && app_->currentPageName() != "rootProgress" &&
             app_->controller()->startupLoadDone() && !app_->controller()->isBusy() &&
             app_->trayService();
    }));
  }

  // Two limits apply: 20 s of real time, and steps times stepMs of test time. The defaults give
  // 4000 x 5 ms = 20 s on the test clock; a test that must cross a longer wait passes a larger
  // stepMs.
  bool RunUntil(const std::function<bool()>& ready, int steps = 4000, int stepMs = 5) {
    QDeadlineTimer deadline(20000);
    for (int i = 0; !ready(); ++i) {
      if (deadline.hasExpired() || i >= steps) return false;
      QTest::qWait(1);
      clock_.advance(stepMs);
    }
    return true;
  }
  // Takes test time, not a number of steps: 100 ms makes 20 passes and 20 ms makes 4. Anything
  // below 5 ms does nothing.
  void Settle(int ms = 100) {
    for (int i = 0; i < ms / 5; ++i) QTest::qWait(1), clock_.advance(5);
  }

  // Reads the file afresh on each call. A missing file gives an empty string, so a wait for a line
  // can begin before the first one is written.
  QString DebugLog() const {
    QFile f(tmp_.filePath("app_debug.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }

  QStringList MenuLabels() const {
    QStringList labels;
    for (const auto& item : plugins_.tray->menu)
      labels << (item.kind == toolkit::TrayMenuItem::Kind::kSeparator ? "-" : item.label);
    return labels;
  }
  // The menu is searched by key, but the tray event carries the item's id, so the id is looked up
  // in the menu as last pushed.
  void Choose(const QString& key) {
    for (const auto& item : plugins_.tray->menu)
      if (item.key == key) {
        // The loop must end right after this, since the action can push a new menu and replace the
        // list being walked.
        plugins_.tray->Fire({toolkit::Tray::EventKind::kMenuItemChosen, item.id});
        QCoreApplication::processEvents();
        return;
      }
    ADD_FAILURE() << "no menu entry " << key.toStdString();
  }

  void AddService() {
    ServiceEntry entry;
    entry.id = "s1";
    entry.zuUrl = "https://zu.example";
    entry.username = "alice";
    entry.isActive = true;
    // Writing into the controller's list notifies nobody, so changed() is emitted by hand for the
    // root to move on from the add-service page.
    AppControllerTestAccess::services(*app_->controller()).append(entry);
    emit app_->controller()->changed();
  }

  template <class T>
  T* Visible(const QString& name) {
    // The root can hold hidden widgets with the same name. The first visible one is taken, or null
    // when there is none.
    for (T* w : app_->findChildren<T*>(name))
      if (w->isVisible()) return w;
    return nullptr;
  }

  QTemporaryDir tmp_;
  ManualScheduler clock_;
  FakeVpnHost host_{clock_};
  FakePlugins plugins_;
  std::shared_ptr<PreferencesStore> prefs_;
  std::shared_ptr<SecureStore> secure_;
  std::unique_ptr<VpnApp> app_;
  QList<int> exitCodes_;
  // Empty means the variable is not set, which is a different case from a set but unaccepted
  // value.
  std::optional<QString> env_;
  QtMessageHandler previous_ = nullptr;
  int stores_ = 0;
};

TEST_F(VpnAppShellTest, TheTrayFollowsTheControllerEveryTwoSecondsAndItsActionsReachIt) {
  // Start ends on the add-service page with no service saved. The service added next brings up the
  // home page, which the tray's own add-service entry then has to leave.
  Start();
  AddService();
  ASSERT_TRUE(app_->trayService()->initialized());
  const AppStrings& zh = AppStrings::zh();
  // The first push, right after the start, puts the localized labels in.
  EXPECT_EQ(MenuLabels(), (QStringList{zh.addServiceEntry(), zh.connectButtonConnect(), "-",
                                       zh.trayShowWindow(), zh.trayQuit()}));
  EXPECT_EQ(plugins_.tray->toolTip, "Tobrelquin");

  AppController& c = *app_->controller();
  ASSERT_EQ(app_->currentPageName(), "rootHome");
  Choose(TrayService::kAddService);
  Settle(20);
  EXPECT_EQ(app_->currentPageName(), "rootAddService");

  host_.forceConnected("ssl");
  // The transport can arrive later than the status, and the menu has a line for it, so both are
  // waited for before the node is written.
  ASSERT_TRUE(RunUntil([&] { return c.status() == VpnStatus::connected && c.dataTransport(); }));
  ZuNode node;
  node.id = 7;
  node.name = "Tokyo 1";
  AppControllerTestAccess::selectedNode(c) = node;
  // 3725 s is 1 h, 2 min and 5 s, which the menu has to show as 01:02:05.
  AppControllerTestAccess::connectedAt(c) = clock_.now().addSecs(-3725);
  // An action pushes at once.
  plugins_.window->visible = false;
  // Choose does not advance clock_, so the new labels below come from the action itself and not
  // from the periodic refresh.
  Choose(TrayService::kShowWindow);
  EXPECT_TRUE(plugins_.window->visible);
  EXPECT_TRUE(plugins_.window->calls.contains("Focus"));
  EXPECT_EQ(MenuLabels(), (QStringList{"Tokyo 1", zh.trayConnectedDuration("01:02:05"),
                                       zh.trayTransport("UDP"), "-", zh.connectButtonDisconnect(),
                                       "-", zh.trayShowWindow(), zh.trayQuit()}));
  EXPECT_EQ(plugins_.tray->toolTip, QString::fromUtf8("Tobrelquin — Tokyo 1"));
  EXPECT_EQ(plugins_.tray->icon, "assets/tray_icon.ico");
  // The refresh follows the controller within 2 s by itself.
  node.name = "Osaka 2";
  // No changed() follows this write, which leaves the refresh timer as the way for the new name to
  // reach the menu.
  AppControllerTestAccess::selectedNode(c) = node;
  clock_.advance(2000);
  QCoreApplication::processEvents();
  // Must be fatal, because first() on an empty list is not allowed.
  ASSERT_FALSE(MenuLabels().isEmpty());
  EXPECT_EQ(MenuLabels().first(), "Osaka 2");

  // Within the guard after a connect the tray's disconnect only leaves a line.
  c.armUiDisconnectGuard(15000);
  // The test clock has not moved since the guard was set for 15 s, so this choice falls inside it.
  Choose(TrayService::kDisconnect);
  EXPECT_TRUE(host_.callsOf("disconnect").empty());
  EXPECT_TRUE(DebugLog().contains("tray disconnect ignored: UI guard"));

  // Quit goes down first whatever the status, then ends with code 0 and takes the icon away.
  AppControllerTestAccess::uiDisconnectGuardUntil(c).reset();
  Choose(TrayService::kQuit);
  ASSERT_TRUE(RunUntil([&] { return !exitCodes_.isEmpty(); }));
  EXPECT_EQ(exitCodes_, QList<int>{0});
  // The count covers the whole test, so it also shows that the guarded attempt above never reached
  // the host.
  EXPECT_EQ(host_.callsOf("disconnect").size(), 1u);
  EXPECT_TRUE(plugins_.tray->calls.contains("Destroy"));
  EXPECT_TRUE(plugins_.window->destroyed);
  EXPECT_FALSE(plugins_.window->preventClose);
  EXPECT_EQ(app_->trayService(), nullptr);
}

TEST_F(VpnAppShellTest, CloseWhileConnectedMinimizesToTheTrayOrWithoutOneMinimizes) {
  for (bool trayOnDesktop : {true, false}) {
    SCOPED_TRACE(trayOnDesktop);
    // Set before Start, because the tray service is initialized during the start. The window's
    // fields are put back by hand, since plugins_ outlives the root of the first pass.
    plugins_.tray->available = trayOnDesktop;
    plugins_.window->visible = true;
    plugins_.window->minimized = plugins_.window->skipTaskbar = false;
    plugins_.window->calls.clear();
    exitCodes_.clear();
    Start();
    // The service object exists in both passes, as Start waits for it. initialized() is what tells
    // whether there is an icon to hide behind.
    EXPECT_EQ(app_->trayService()->initialized(), trayOnDesktop);
    // Written into the controller alone; the fake host never connected. Any disconnect it records
    // would therefore come from the close itself.
    AppControllerTestAccess::status(*app_->controller()) = VpnStatus::connected;
    plugins_.window->Fire(toolkit::WindowManager::Event::kClose);
    QCoreApplication::processEvents();
    auto* dialog = Visible<OverlayDialog>("closeWindowDialog");
    ASSERT_NE(dialog, nullptr);
    // Ends the dialog with the result string that handleWindowClose acts on, without going through
    // a button.
    dialog->done(QStringLiteral("minimize"));
    Settle();
    // With a tray the window is hidden, off the taskbar and not minimized. Without one it has to
    // stay visible and on the taskbar, minimized, or there would be no way back to it.
    EXPECT_EQ(plugins_.window->visible, !trayOnDesktop);
    EXPECT_EQ(plugins_.window->skipTaskbar, trayOnDesktop);
    EXPECT_EQ(plugins_.window->minimized, !trayOnDesktop);
    EXPECT_TRUE(exitCodes_.isEmpty());
    EXPECT_TRUE(host_.callsOf("disconnect").empty());
    app_.reset();
  }
}

TEST_F(VpnAppShellTest, HidesToTheTrayOncePerConnectionWhenAsked) {
  Start();
  AppController& c = *app_->controller();
  RunTask(c.setMinimizeToTrayOnConnect(true));
  // Counts over the whole test, so the expected numbers below add up: 1 after the first
  // connection, 2 after the second.
  const auto hides = [&] { return plugins_.window->calls.count("Hide"); };
  // Connecting must not hide the window, the first connected hides it, and the repeated connected
  // must not hide it again.
  for (VpnStatus s : {VpnStatus::connecting, VpnStatus::connected, VpnStatus::connected}) {
    AppControllerTestAccess::status(c) = s;
    emit c.changed();
  }
  EXPECT_EQ(hides(), 1);
  // Shown again from the tray during the same connection: it stays.
  RunTask(app_->trayService()->showMainWindow());
  emit c.changed();
  EXPECT_EQ(hides(), 1);
  // Leaving the connected state arms the hiding again, so the connected that follows counts as a
  // new connection.
  for (VpnStatus s : {VpnStatus::disconnected, VpnStatus::connected}) {
    AppControllerTestAccess::status(c) = s;
    emit c.changed();
  }
  EXPECT_EQ(hides(), 2);
}

TEST_F(VpnAppShellTest, TheExternalControlPromptIsOfferedOnce) {
  // Takes back the mark that FreshStores sets to keep this dialog out of the other tests.
  prefs_->remove(VpnApp::kExternalControlPromptedKey);
  Start();
  Settle(20);
  // The mark is stored while the dialog is still open and unanswered, so a run that ends here
  // would not ask again either.
  EXPECT_EQ(prefs_->getBool(VpnApp::kExternalControlPromptedKey), true);
  auto* dialog = Visible<OverlayDialog>("externalControlDialog");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->titleLabel()->text(), AppStrings::zh().externalControl());
  EXPECT_FALSE(app_->controller()->externalControlEnabled());
  QPushButton* ok = nullptr;
  // The button is found by its label in the current kit language.
  for (auto* b : dialog->findChildren<QPushButton*>())
    if (b->text() == KitStrings::ok()) ok = b;
  ASSERT_NE(ok, nullptr);
  QTest::mouseClick(ok, Qt::LeftButton);
  Settle(20);
  EXPECT_TRUE(app_->controller()->externalControlEnabled());
  app_.reset();

  // The next start does not ask again.
  Start();
  Settle(20);
  EXPECT_EQ(Visible<OverlayDialog>("externalControlDialog"), nullptr);
  app_.reset();

  // While the tutorial shows it waits; it is armed even if never shown.
  prefs_->remove(VpnApp::kExternalControlPromptedKey);
  prefs_->remove(VpnApp::kTutorialSeenKey);
  Start();
  Settle(20);
  EXPECT_EQ(app_->currentPageName(), "rootTutorial");
  EXPECT_EQ(Visible<OverlayDialog>("externalControlDialog"), nullptr);
  EXPECT_EQ(prefs_->getBool(VpnApp::kExternalControlPromptedKey), true);
  // Leaving the tutorial is what releases the waiting prompt, although its mark has been stored
  // since the start.
  QTest::mouseClick(Visible<QPushButton>("tutorialSkip"), Qt::LeftButton);
  Settle(20);
  EXPECT_NE(Visible<OverlayDialog>("externalControlDialog"), nullptr);
}

// A fixture service that signs in alice, with the test CA trusted.
class VpnAppLinkTest : public VpnAppShellTest {
 protected:
  void SetUp() override {
    TBQ_TRUST_TEST_CA_OR_SKIP(fixtures::TestCa::shared());
    // Has to be called here, because gtest runs the overriding SetUp and not the one of the base
    // class.
    VpnAppShellTest::SetUp();
    service_.serve(api_);
  }
  // The query goes in unchanged, so callers percent-encode the address themselves.
  QString Link(const QString& query) const {
    return "larkspan://import?" + query;
  }
  // A running total for the fixture's lifetime. Where several starts share a test, take the count
  // before the step and compare the difference.
  int Logins() const { return static_cast<int>(api_.requestsTo("POST", "/api/v1/auth/login").size()); }

  ApiFixtureServer api_;
  FixtureService service_;
};

TEST_F(VpnAppLinkTest, ALinkSignsInOrFillsInTheAddressOnlyWhenExternalControlIsOn) {
  const QString zu = QUrl::toPercentEncoding(api_.baseUrl());
  const QString full = "zu_url=" + zu + "&username=alice&password=" + kSecret;
  // signedIn is the state before the link arrives, signsIn whether the link has to cause a
  // sign-in, and prefill the address expected to be waiting for the add-service page.
  struct Case {
    const char* name;
    QString link;
    bool control;
    bool signedIn;
    bool signsIn;
    QString prefill;
  };
  const QList<Case> cases = {
      {"all three keys", Link(full), true, false, true, ""},
      {"address alone", Link("zu_url=" + zu), true, false, false, api_.baseUrl()},
      {"no password", Link("zu_url=" + zu + "&username=alice"), true, false, false, api_.baseUrl()},
      {"control off", Link(full), false, false, false, ""},
      {"a session signed in", Link(full), true, true, false, ""},
      {"another scheme", "https://import?" + full, true, false, false, ""},
      {"another host", "larkspan://export?" + full, true, false, false, ""},
      {"empty address", Link("zu_url=&username=alice&password=" + kSecret), true, false, false, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Without new stores, what an earlier case saved on signing in could change the start of the
    // next one.
    FreshStores();
    prefs_->setBool("external_control_enabled", k.control);
    Start();
    AppController& c = *app_->controller();
    // Holding an access token is enough to count as signed in, so no request is needed to set this
    // case up.
    if (k.signedIn) AppControllerTestAccess::accessToken(c) = "held";
    const int before = Logins();
    plugins_.links->Deliver(QUrl(k.link));
    if (k.signsIn) {
      EXPECT_TRUE(RunUntil([&] { return c.loggedIn() && !c.isBusy(); }));
      EXPECT_EQ(c.username(), "alice");
    } else {
      Settle();
    }
    // An exact difference: the full link must sign in once and not twice, and the other cases must
    // send no login at all.
    EXPECT_EQ(Logins() - before, k.signsIn ? 1 : 0);
    EXPECT_EQ(c.pendingZuUrl(), k.prefill);
    app_.reset();
  }
}

TEST_F(VpnAppLinkTest, ALinkToAPlainHttpAddressIsRefusedWithAMessage) {
  prefs_->setBool("external_control_enabled", true);
  const QString zu = QUrl::toPercentEncoding("http" + api_.baseUrl().mid(5));  // same service
  // A complete link, an address alone, and an address with a leading space and an upper-case
  // scheme, so that neither padding nor case gets plain http through.
  const QString links[] = {
      Link("zu_url=" + zu + "&username=alice&password=" + kSecret),
      Link("zu_url=" + zu),
      Link("zu_url=" + QUrl::toPercentEncoding(" HTTP://vpn.example.com") + "&username=alice&password=" +
           kSecret),
  };
  for (const QString& link : links) {
    SCOPED_TRACE(link.toStdString());
    Start();
    AppController& c = *app_->controller();
    plugins_.links->Deliver(QUrl(link));
    Settle();
    EXPECT_EQ(Logins(), 0);
    // The refused address must not reach the add-service page either, where the user could submit
    // it unchanged.
    EXPECT_EQ(c.pendingZuUrl(), "");
    auto* message = Visible<SnackBar>("snackBar");
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text(), app_->strings()[u"link_http_refused"]);
    app_.reset();
  }
}

TEST_F(VpnAppLinkTest, TheStartUpLinkWaitsForTheTogglesAndTheSilentSignIn) {
  prefs_->setBool("external_control_enabled", true);
  // The link is in place before Start, as when the system launches the client with one. No service
  // is saved in this test, so the link is the only source of a sign-in.
  plugins_.links->initial = QUrl(Link("zu_url=" + QUrl::toPercentEncoding(api_.baseUrl()) +
                                      "&username=alice&password=" + kSecret));
  Start();
  AppController& c = *app_->controller();
  ASSERT_TRUE(RunUntil([&] { return c.loggedIn() && !c.isBusy(); }));
  EXPECT_EQ(Logins(), 1);
}

TEST_F(VpnAppLinkTest, TheStartUpLinkDoesNotRaceTheSilentSignIn) {
  // A saved service with its password: the next start signs in silently.
  prefs_->setBool("external_control_enabled", true);
  Start();
  AppController& first = *app_->controller();
  RunTask(first.login(api_.baseUrl(), kSecret, "alice"));
  ASSERT_TRUE(first.loggedIn());
  // Logging in does not by itself create the saved entry that the next start signs in with, so it
  // is saved explicitly.
  RunTask(first.saveCurrentAsService(api_.baseUrl()));
  ASSERT_EQ(first.services().size(), 1);
  app_.reset();

  plugins_.links->initial = QUrl(Link("zu_url=" + QUrl::toPercentEncoding(api_.baseUrl()) +
                                      "&username=alice&password=" + kSecret));
  // Taken after the first run, so its login is left out of the difference.
  const int before = Logins();
  Start();
  AppController& c = *app_->controller();
  Settle();
  // Only the silent sign-in ran; the link found the session and did nothing, and no refused
  // second sign-in left an error.
  EXPECT_TRUE(c.loggedIn());
  EXPECT_EQ(Logins() - before, 1);
  // gtest evaluates the streamed text only when the check fails, and in that case the message is
  // set, so the dereference holds.
  EXPECT_FALSE(c.errorMessage().has_value()) << c.errorMessage()->toStdString();
}

TEST_F(VpnAppLinkTest, AutoConnectSourcesAndTheRememberedNode) {
  // A single source is enough to connect. For the variable, "1" counts and "true" does not.
  struct Case {
    const char* name;
    QStringList arguments;
    std::optional<QString> env;
    bool flag;
    bool pref;
    bool connects;
  };
  const QString link = Link("zu_url=x&username=alice&password=" + kSecret);
  const QList<Case> cases = {
      {"switch", {link, "--auto-connect"}, std::nullopt, false, false, true},
      {"environment 1", {}, "1", false, false, true},
      {"environment true", {}, "true", false, false, false},
      {"flag file", {}, std::nullopt, true, false, true},
      {"preference", {}, std::nullopt, false, true, true},
      {"none", {}, std::nullopt, false, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FreshStores();
    // Both files lie outside the store folder, so FreshStores leaves them behind. An old log line
    // would satisfy the wait below, and an old flag would turn auto-connect on.
    QFile::remove(tmp_.filePath("app_debug.log"));
    QFile::remove(tmp_.filePath("auto_connect.flag"));
    if (k.flag) {
      // Opening for writing creates the file and nothing is put into it: its presence is the
      // signal, not its content.
      QFile flag(tmp_.filePath("auto_connect.flag"));
      ASSERT_TRUE(flag.open(QIODevice::WriteOnly));
    }
    env_ = k.env;
    prefs_->setBool("auto_connect_on_launch", k.pref);
    // The node alice had last time on this service: the second one.
    const QString key = api_.baseUrl().toLower() + "|alice";
    // The value is a JSON object keyed by the lower-cased address, a bar and the user name, such
    // as {"address|alice":{"id":2}}. The log line expected below names node-2, which shows that
    // the remembered node wins over the first of the two.
    prefs_->setString("last_connected_node_by_service",
                      QString::fromStdString(nlohmann::ordered_json{{key.toStdString(), {{"id", 2}}}}.dump()));
    Start(k.arguments);
    AppController& c = *app_->controller();
    // The task is not kept. A QCoro coroutine goes on without its handle, and the loop inside
    // RunUntil carries the sign-in forward while auto-connect waits for a session.
    c.login(api_.baseUrl(), kSecret, "alice");
    // 800 steps of 25 ms cover 20 s of test time. The cases that must not connect run into the
    // limit, and a false result is what they expect.
    const bool called = RunUntil([&] { return DebugLog().contains("auto-connect calling connect()"); },
                                 800, 25);
    EXPECT_EQ(called, k.connects) << DebugLog().toStdString();
    if (k.connects)
      EXPECT_TRUE(DebugLog().contains("auto-connect calling connect() attempt=0 nodes=2 node=node-2"))
          << DebugLog().toStdString();
    else
      EXPECT_TRUE(DebugLog().contains("auto-connect skip: pref off (default)"));
    app_.reset();
  }
  // The switch's line names every argument, a link's query values hidden.
  FreshStores();
  QFile::remove(tmp_.filePath("app_debug.log"));
  Start({"larkspan://import?zu_url=https%3A%2F%2Fa.example&password=" + kSecret, "--auto-connect"});
  app_.reset();
  EXPECT_TRUE(DebugLog().contains(
      "argv=[larkspan://import?zu_url=***&password=***, --auto-connect] env_ac=null flag=false "
      "pref=false qaForce=true elevatedHandoff=false pendingElevate=false"))
      << DebugLog().toStdString();
  // The variable comes from whoever started the client: it cannot forge a line of its own.
  FreshStores();
  QFile::remove(tmp_.filePath("app_debug.log"));
  // The value holds a typed backslash followed by x0a and then a real line break. The backslash is
  // logged as \x5c and the break as \x0a, so the two stay distinguishable: 0\x5cx0a\x0a and then
  // the rest, all on one line.
  env_ = QStringLiteral("0\\x0a\n[2026-01-01T08:00:00.000] forged");
  Start({});
  app_.reset();
  EXPECT_TRUE(DebugLog().contains(
      "env_ac=0\\x5cx0a\\x0a[2026-01-01T08:00:00.000] forged flag=false pref=false qaForce=false"))
      << DebugLog().toStdString();
  EXPECT_FALSE(DebugLog().contains("\n[2026-01-01T08:00:00.000] forged"));
  // Cleared so that a later Start in this test would see the variable as unset again.
  env_.reset();
  // A value after = is hidden, a part without = is hidden whole because it could be the secret
  // itself, the empty part between two & stays empty, and the fragment after # is hidden.
  // Arguments without anything after a question mark come out unchanged.
  EXPECT_EQ(VpnApp::_argumentsForLog({"larkspan://import?a=1&b&&c=" + kSecret + "#" + kSecret,
                                      "--elevated-relaunch", "https://x.example/p", "plain?"}),
            "[larkspan://import?a=***&***&&c=***#***, --elevated-relaunch, https://x.example/p, "
            "plain?]");
}

TEST_F(VpnAppShellTest, AutoConnectWithoutASessionGivesUpAfterTwoHundredChecks) {
  prefs_->setBool("auto_connect_on_launch", true);
  Start();
  // Start has already moved the clock, and the waiting may have begun during it. The bounds below
  // therefore leave a second on either side.
  const qint64 started = clock_.monotonicMs();
  // 200 checks over about 100 s make 500 ms between checks, the same as the step here. The limit
  // of 400 steps is 200 s, twice what is expected.
  ASSERT_TRUE(RunUntil([&] { return DebugLog().contains("auto-connect skip: not loggedIn after wait"); },
                       400, 500));
  const qint64 waited = clock_.monotonicMs() - started;
  EXPECT_GE(waited, 99000);
  EXPECT_LE(waited, 101000);
}

}  // namespace
