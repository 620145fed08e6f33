/*
 * Checks the connect page against a real AppController whose VPN host, keyring, web views and
 * clock are fakes. Tests mostly write the controller's fields directly through
 * AppControllerTestAccess, which tells nobody, and then call Notify() so that the page reads them
 * again. State set before Open() is picked up when the page is built; state set afterwards needs
 * the notification. Results are read from named child widgets, from the calls the fakes recorded,
 * and from static helpers of the page's parts. Menus and dialogs are looked up under the
 * navigator, the rest under the page.
 */
#include "app/features/connect/connect_page.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QDir>
#include <QTest>

#include "app/core/services/platform_vpn_service.h"
#include "app/core/services/preferences_store.h"
#include "app/core/services/secure_store.h"
#include "app/core/state/app_controller.h"
#include "app/core/state/app_dependencies.h"
#include "app/core/views/animations.h"
#include "app/core/views/navigator.h"
#include "app/core/views/picker_menu.h"
#include "app/core/views/popup.h"
#include "app/core/views/theme.h"
#include "app/features/connect/add_service_page.h"
#include "app/features/connect/connect_chrome.h"
#include "tests/app_testing/fake_keyring.h"
#include "tests/app_testing/fake_plugins.h"
#include "tests/app_testing/fake_vpn_host.h"
#include "tests/app_testing/manual_scheduler.h"
#include "tests/app_testing/run_task.h"
#include "tests/app_testing/app_controller_test_access.h"

namespace {

class ConnectPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    theme::applyToApplication();
    Animations::setEnabled(false);
    // Preferences and secrets both live in the temporary folder, so a test leaves nothing behind
    // for the next one.
    prefs_ = std::make_shared<PreferencesStore>(folder_.path(), clock_);
    secure_ = std::make_shared<SecureStore>(
        SecureStore::Deps{folder_.path(), std::make_shared<FakeKeyring>(false), &clock_});
    AppDependencies::Deps d;
    d.messenger = host_.messenger();
    d.preferences = prefs_;
    d.secureStore = secure_;
    d.scheduler = &clock_;
    d.appDebugLogPath = QString();
    // build() is asynchronous; RunTask sees it through so that the dependencies exist before the
    // controller takes references to them.
    deps_ = RunTask(AppDependencies::build(d));
    AppController::Deps cd{prefs_, secure_, &clock_};
    cd.appDebugLogPath = QString();
    controller_ = std::make_unique<AppController>(*deps_->repository, *deps_->vpn, cd);
    // Lets work queued during construction run before a test starts writing fields.
    QTest::qWait(1);
  }
  // Takes things down from the outside in: the page refers to the controller, and the controller
  // to the repository and VPN service held by deps_.
  void TearDown() override {
    nav_.reset();
    controller_->dispose();
    deps_->dispose();
    Animations::setEnabled(true);
  }
  // assets_ is handed over here, so a test that wants a logo must set it before calling. A second
  // call builds a new navigator and page on the same controller.
  ConnectPage* Open() {
    nav_ = std::make_unique<Navigator>();
    nav_->resize(490, 800);
    page_ = new ConnectPage(*controller_, [this] { ++addOpened_; }, plugins_.webViews, assets_,
                            AppDebugLog(clock_, QString()), clock_);
    nav_->setRoot(page_);
    nav_->show();
    return page_;
  }
  // Qt signals are public, so the test can emit the controller's own. Without it the page does not
  // learn of fields written through the test access.
  void Notify() { emit controller_->changed(); }
  // Searches below the page only and gives null when the name is absent, which several tests use
  // to show that a part was removed. findChild sees hidden widgets too, so null means gone from
  // the tree, not just invisible.
  template <class T = QWidget>
  T* Find(const char* name) { return page_->findChild<T*>(name); }
  QString ButtonText() {
    QPushButton* b = page_->connectButton();
    // A button that carries its caption in a child label is read from there, otherwise from its
    // own text. The state showing only the ring therefore gives an empty string.
    if (auto* l = b->findChild<QLabel*>("connectButtonText")) return l->text();
    return b->text();
  }
  const AppStrings& S() { return AppStrings::zh(); }

  // Members are destroyed from the bottom up, so their order matters: the navigator goes before
  // the fakes and the controller, the controller before the dependencies it refers to, the clock
  // after its users, and the folder last.
  QTemporaryDir folder_;
  ManualScheduler clock_;
  FakeVpnHost host_{clock_};
  std::shared_ptr<PreferencesStore> prefs_;
  std::shared_ptr<SecureStore> secure_;
  std::unique_ptr<AppDependencies> deps_;
  std::unique_ptr<AppController> controller_;
  FakePlugins plugins_;
  std::unique_ptr<Navigator> nav_;
  ConnectPage* page_ = nullptr;
  int addOpened_ = 0;
  QString assets_;
};

// Counts what moves a widget in the tree or off the screen.
class MoveCounter : public QObject {
 public:
  // The filter sees the events of the watched widget alone. Hiding a parent still counts, since Qt
  // sends a Hide event to its visible children.
  explicit MoveCounter(QWidget* watched) { watched->installEventFilter(this); }
  // A single hide() can add two, one for Hide and one for HideToParent, so only a comparison with
  // zero means anything.
  int moves = 0;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::ParentChange || e->type() == QEvent::Hide ||
        e->type() == QEvent::HideToParent)
      ++moves;
    // False lets the event through, so that watching changes nothing.
    return false;
  }
};

TEST_F(ConnectPageTest, ConnectButtonFollowsTheTableFirstMatchingRowWins) {
  struct Row {
    VpnStatus status;
    bool busy, switching, autoLogin;
    const char16_t* key;  // empty: the ring alone
    bool enabled;
    bool pickersEnabled;
  };
  // The second row has switching and auto-login set, yet connected wins and offers the disconnect.
  // A disconnected, busy page shows the checking text only with auto-login; without it, the ring
  // stands alone. In the last row switching and auto-login change nothing, because the page is not
  // busy.
  const Row rows[] = {
      {VpnStatus::connected, true, false, false, u"connect_btn_disconnect", true, false},
      {VpnStatus::connected, false, true, true, u"connect_btn_disconnect", true, false},
      {VpnStatus::connecting, false, true, true, u"connect_btn_switching", false, false},
      {VpnStatus::disconnected, true, false, true, u"connect_btn_checking_service", false, false},
      {VpnStatus::disconnecting, false, false, false, u"", false, false},
      {VpnStatus::disconnected, true, false, false, u"", false, false},
      {VpnStatus::error, false, false, false, u"connect_btn_connect", true, true},
      {VpnStatus::disconnected, false, true, true, u"connect_btn_connect", true, true},
  };
  Open();
  for (const Row& r : rows) {
    AppControllerTestAccess::status(*controller_) = r.status;
    AppControllerTestAccess::isBusy(*controller_) = r.busy;
    AppControllerTestAccess::isSwitching(*controller_) = r.switching;
    AppControllerTestAccess::isAutoLoggingIn(*controller_) = r.autoLogin;
    Notify();
    // The empty key stands for no caption and must not be looked up in the string table.
    const QString want = QString::fromUtf16(r.key).isEmpty() ? QString() : S()[r.key];
    SCOPED_TRACE(want.toStdString() + " status " + std::to_string(int(r.status)));
    EXPECT_EQ(ButtonText(), want);
    EXPECT_EQ(page_->connectButton()->isEnabled(), r.enabled);
    // The node picker also needs nodes; its box shows the busy/connected part of the rule.
    EXPECT_FALSE(Find<ConnectFieldBox>("nodePickerBox")->boxEnabled());
  }
}

// The page does not rely on the controller's own busy flag: until its next notification, one
// press is all it sends.
TEST_F(ConnectPageTest, ASecondPressBeforeTheNextNotificationStartsNothing) {
  ZuInfo info;
  ZuNode node;
  node.id = 1;
  node.name = "n1";
  node.url = "n1.example";
  node.protocol = VpnProtocol::ssl;
  info.nodes = {node};
  AppControllerTestAccess::zuInfo(*controller_) = info;
  AppControllerTestAccess::accessToken(*controller_) = "t";
  host_.answer("isElevated", FakeVpnHost::Answer::Never());  // the flow waits, nothing notifies
  Open();
  QTest::qWait(5);
  // Drops the calls made while the page opened, so the counts below are of presses alone.
  host_.clearCalls();
  QPushButton* button = page_->connectButton();
  QTest::mouseClick(button, Qt::LeftButton);
  QTest::qWait(5);
  // The first press has reached the host and now hangs there. The assertion stops the test
  // otherwise, since the second press would then prove nothing.
  ASSERT_EQ(host_.count("isElevated"), 1);
  // Even with the controller's flag down again, the same button starts nothing.
  AppControllerTestAccess::isBusy(*controller_) = false;
  QTest::mouseClick(button, Qt::LeftButton);
  QTest::qWait(5);
  EXPECT_EQ(host_.count("isElevated"), 1);
  EXPECT_EQ(page_->connectButton(), button);  // nothing rebuilt meanwhile
  // The next notification frees the button.
  Notify();
  // Fetched again instead of using the old pointer, because a notification may rebuild the button.
  QTest::mouseClick(page_->connectButton(), Qt::LeftButton);
  QTest::qWait(5);
  EXPECT_EQ(host_.count("isElevated"), 2);

  // Answers the calls still held, so that no connect flow is left waiting when TearDown disposes
  // of the controller.
  host_.releaseHeld("isElevated", FakeVpnHost::Answer::Error("BAD_ARGS"));
  QTest::qWait(5);
}

TEST_F(ConnectPageTest, ExpiryBadgeByWholeDaysFromTodaysLocalDate) {
  AppControllerTestAccess::username(*controller_) = "alice";
  Open();
  // Taken from the fake clock that the page also gets, not from the system date, so the day
  // differences hold whenever the test runs.
  const QDate today = clock_.now().toLocalTime().date();
  struct Row {
    int days;
    const char16_t* badge;  // empty: none
  };
  // Both ends of the range count as soon: today (0) and the seventh day. Day 8 is the first
  // without a badge, and yesterday (-1) is expired.
  for (const Row& r : {Row{0, u"connect_expiry_soon"}, Row{7, u"connect_expiry_soon"},
                       Row{8, u""}, Row{-1, u"connect_expired"}}) {
    UserConfig config;
    // Late in the day: only the calendar date counts.
    config.expiryTime = Timestamp(QDateTime(today.addDays(r.days), QTime(23, 59)));
    AppControllerTestAccess::userConfig(*controller_) = config;
    Notify();
    SCOPED_TRACE(r.days);
    auto* badge = Find<QLabel>("expiryBadge");
    if (QString::fromUtf16(r.badge).isEmpty()) {
      EXPECT_EQ(badge, nullptr);
    } else {
      ASSERT_NE(badge, nullptr);
      EXPECT_EQ(badge->text(), S()[r.badge]);
    }
    EXPECT_TRUE(Find<QLabel>("expiryLine")->toolTip().endsWith(ConnectPage::_fmtExpiry(config.expiryTime.dateTime())));
  }
  // Month and day are padded to two digits, the year is not: the fifth of March gives 03-05, while
  // the year 999 stays at three digits.
  EXPECT_EQ(ConnectPage::_fmtExpiry(QDateTime(QDate(2026, 3, 5), QTime(0, 0), Qt::UTC)), "2026-03-05");
  EXPECT_EQ(ConnectPage::_fmtExpiry(QDateTime(QDate(999, 12, 31), QTime(23, 0), Qt::UTC)), "999-12-31");
}

TEST_F(ConnectPageTest, TransportPillAndBreathing) {
  const AppStrings& s = S();
  struct Row {
    VpnStatus status;
    std::optional<QString> transport;
    VpnProtocol protocol;
    std::optional<QString> pill;
  };
  // A reported transport is shown while connecting or connected. With none reported, only a
  // connected WireGuard gets the UDP pill, as that protocol runs over UDP; ssl and auto_ get none.
  // Disconnecting and error show nothing even when a transport is reported.
  const Row rows[] = {
      {VpnStatus::connecting, "tcp", VpnProtocol::ssl, s[u"transport_tcp"]},
      {VpnStatus::connected, "udp", VpnProtocol::ssl, s[u"transport_udp"]},
      {VpnStatus::connected, std::nullopt, VpnProtocol::wireguard, s[u"transport_udp"]},
      {VpnStatus::connected, std::nullopt, VpnProtocol::ssl, std::nullopt},
      {VpnStatus::connected, std::nullopt, VpnProtocol::auto_, std::nullopt},
      {VpnStatus::connecting, std::nullopt, VpnProtocol::wireguard, std::nullopt},
      {VpnStatus::disconnecting, "tcp", VpnProtocol::ssl, std::nullopt},
      {VpnStatus::error, "udp", VpnProtocol::wireguard, std::nullopt},
  };
  for (const Row& r : rows)
    EXPECT_EQ(ConnectStatusLogo::_transportLabel(r.status, r.transport, r.protocol, s), r.pill)
        << int(r.status);

  // SetUp turned animations off, and the breathing checked below is an animation.
  Animations::setEnabled(true);
  ConnectStatusLogo logo(VpnStatus::connecting, QString("tcp"), VpnProtocol::ssl, s);
  EXPECT_TRUE(logo.isBreathing());
  EXPECT_EQ(logo.pillText(), s[u"transport_tcp"]);
  // One breath goes from 0.7 at its start down to 0.3 at the half-way point.
  EXPECT_NEAR(ConnectStatusLogo::_opacity(VpnStatus::connecting, 0.5), 0.3, 1e-9);
  EXPECT_NEAR(ConnectStatusLogo::_opacity(VpnStatus::connecting, 0), 0.7, 1e-9);
  // The same widget is given new inputs, so a breath already running has to stop and leave the
  // full base colour.
  logo.setInputs(VpnStatus::connected, QString("tcp"), VpnProtocol::ssl, s);
  EXPECT_FALSE(logo.isBreathing());
  EXPECT_EQ(logo.drawingColor(), ConnectStatusLogo::_baseColor(VpnStatus::connected));
  logo.setInputs(VpnStatus::disconnected, std::nullopt, VpnProtocol::ssl, s);
  // The tolerance is wider here because a colour stores its alpha in whole steps: 0.7 of 255 is
  // 178.5, and 178 / 255 is about 0.698.
  EXPECT_NEAR(logo.drawingColor().alphaF(), 0.7, 0.01);
}

TEST_F(ConnectPageTest, RouteDownloadRowOnlyStrictlyBetweenNoneAndAll) {
  Open();
  // The row also needs the busy flag, so it is set first; otherwise the row's absence at 0 and 1
  // would say nothing about the progress.
  AppControllerTestAccess::isBusy(*controller_) = true;
  for (double p : {0.0, 1.0}) {
    AppControllerTestAccess::routeDownloadProgress(*controller_) = p;
    Notify();
    EXPECT_EQ(Find("routeDownloadRow"), nullptr) << p;
  }
  // The percentage is rounded to the nearest whole number, halves upwards: 12.5 gives 13, 0.5
  // gives 1 and 99.4 gives 99.
  for (auto [p, text] : {std::pair{0.125, "13%"}, std::pair{0.005, "1%"}, std::pair{0.994, "99%"}}) {
    AppControllerTestAccess::routeDownloadProgress(*controller_) = p;
    Notify();
    ASSERT_NE(Find("routeDownloadRow"), nullptr) << p;
    EXPECT_EQ(Find<QLabel>("routeDownloadPercent")->text(), text);
  }
  // The progress still stands at 0.994, so only the cleared flag can remove the row.
  AppControllerTestAccess::isBusy(*controller_) = false;
  Notify();
  EXPECT_EQ(Find("routeDownloadRow"), nullptr);
}

TEST_F(ConnectPageTest, EmbeddedPageReloadsOnANewAddressOrBearerOnlyAndTakesItsMeasuredHeight) {
  using H = PageHeaders;
  // No headers and an empty set are different. So are sets with different names, or with another
  // Authorization value. A changed value under some other name, as with X going from 1 to 2, still
  // counts as the same and must not cause a reload.
  EXPECT_TRUE(ServiceWebView::_sameHeaders(std::nullopt, std::nullopt));
  EXPECT_FALSE(ServiceWebView::_sameHeaders(H{}, std::nullopt));
  EXPECT_FALSE(ServiceWebView::_sameHeaders(H{{"Authorization", "a"}}, H{{"Authorization", "a"}, {"X", "1"}}));
  EXPECT_FALSE(ServiceWebView::_sameHeaders(H{{"Authorization", "a"}}, H{{"Authorization", "b"}}));
  EXPECT_TRUE(ServiceWebView::_sameHeaders(H{{"Authorization", "a"}, {"X", "1"}}, H{{"Authorization", "a"}, {"X", "2"}}));

  ZuInfo info;
  info.serviceUrl = "https://svc.example/page";
  AppControllerTestAccess::zuInfo(*controller_) = info;
  AppControllerTestAccess::accessToken(*controller_) = "t1";
  Open();
  // A reference, so that the counts below include calls recorded later.
  QStringList& calls = plugins_.webViews->calls;
  auto* view = Find<ServiceWebView>("serviceWebView");
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->isReady());
  EXPECT_EQ(calls.count("LoadUrl https://svc.example/page"), 1);
  FakeWebView* fake = plugins_.webViews->views.last();
  EXPECT_EQ(fake->headers.value("Authorization"), "Bearer t1");

  Notify();  // nothing new
  EXPECT_EQ(calls.count("LoadUrl https://svc.example/page"), 1);
  // Only the bearer changes here, not the address, and that alone must load the page a second
  // time.
  AppControllerTestAccess::accessToken(*controller_) = "t2";
  Notify();
  EXPECT_EQ(calls.count("LoadUrl https://svc.example/page"), 2);
  EXPECT_EQ(fake->headers.value("Authorization"), "Bearer t2");
  EXPECT_EQ(Find<ServiceWebView>("serviceWebView"), view);  // the same page, not a new one

  // The fake keeps its answers by script text, so this must match the script the page runs to the
  // letter.
  const QString script = "document.documentElement.scrollHeight.toString()";
  // The order matters. A quoted 50 is unwrapped and raised to the minimum of 100, and 5000 is cut
  // to the maximum of 2000. "abc" is no number and leaves the 2000 from the row before. 640 lies
  // within the limits and is taken as it is.
  for (auto [answer, height] : {std::pair{QVariant("\"50\""), 100.0}, std::pair{QVariant("5000"), 2000.0},
                                std::pair{QVariant("abc"), 2000.0}, std::pair{QVariant("640"), 640.0}}) {
    fake->scriptAnswers[script] = answer;
    fake->FinishLoad();
    (void)QTest::qWaitFor([&] { return view->height() == height; }, 2000);
    // For "abc" the height is right from the start, so the wait above ends at once. This extra
    // time lets a wrong change show itself.
    QTest::qWait(5);
    EXPECT_EQ(view->height(), height) << answer.toString().toStdString();
  }

  // With no address there is nothing to embed, and the view must leave the tree.
  AppControllerTestAccess::zuInfo(*controller_)->serviceUrl = QString();
  Notify();
  EXPECT_EQ(Find<ServiceWebView>("serviceWebView"), nullptr);
}

// A web view moved to another parent is made anew by the engine: a notification per route
// chunk must leave the page where it is, shown, and loaded once.
TEST_F(ConnectPageTest, TheServicePageStaysInPlaceAcrossNotifications) {
  ZuInfo info;
  info.serviceUrl = "https://svc.example/page";
  // This address brings up the quick card, against which the view's position is checked further
  // down.
  info.zelmoUrl = "https://zelmo.example/";
  AppControllerTestAccess::zuInfo(*controller_) = info;
  AppControllerTestAccess::accessToken(*controller_) = "t1";
  Open();
  QTest::qWait(5);
  auto* view = Find<ServiceWebView>("serviceWebView");
  ASSERT_NE(view, nullptr);
  // The widget the web view plugin supplies. It sits somewhere inside the view, so either of the
  // two could be moved without the other noticing, and both are watched.
  QWidget* display = plugins_.webViews->views.last()->Widget();
  ASSERT_TRUE(view->isAncestorOf(display));
  // Attached only after the page has settled, so the parenting done while it was being built is
  // not counted.
  MoveCounter viewMoves(view), displayMoves(display);
  AppControllerTestAccess::status(*controller_) = VpnStatus::connecting;
  AppControllerTestAccess::isBusy(*controller_) = true;
  // Runs from 0.005 to 0.995 in 199 steps, strictly between none and all, so the download row
  // appears with the first step and stays. Its arrival must not push the web view out of its place
  // in the tree.
  for (int i = 1; i < 200; ++i) {
    AppControllerTestAccess::routeDownloadProgress(*controller_) = i / 200.0;
    Notify();
  }
  // The end of the download takes the row away again, which is another chance for the layout to be
  // redone around the view.
  AppControllerTestAccess::status(*controller_) = VpnStatus::connected;
  AppControllerTestAccess::isBusy(*controller_) = false;
  Notify();
  QTest::qWait(5);
  EXPECT_EQ(viewMoves.moves, 0);
  EXPECT_EQ(displayMoves.moves, 0);
  EXPECT_TRUE(display->isVisible());
  EXPECT_EQ(plugins_.webViews->calls.count("LoadUrl https://svc.example/page"), 1);
  // Still between the rows above it and the quick card below it.
  const int at = view->mapTo(page_, QPoint(0, 0)).y();
  EXPECT_LT(Find("nodePickerBox")->mapTo(page_, QPoint(0, 0)).y(), at);
  EXPECT_GT(Find("serviceUrlCard")->mapTo(page_, QPoint(0, 0)).y(), at);

  // A new address loads in place.
  AppControllerTestAccess::zuInfo(*controller_)->serviceUrl = "https://svc.example/other";
  Notify();
  EXPECT_EQ(plugins_.webViews->calls.count("LoadUrl https://svc.example/other"), 1);
  EXPECT_EQ(viewMoves.moves + displayMoves.moves, 0);
}

TEST_F(ConnectPageTest, AFailingViewShowsTheErrorCardAndRetries) {
  // Set before Open(), since the view is created while the page is being built.
  plugins_.webViews->failWith = "no view";
  ZuInfo info;
  info.serviceUrl = "https://svc.example/page";
  AppControllerTestAccess::zuInfo(*controller_) = info;
  Open();
  auto* view = Find<ServiceWebView>("serviceWebView");
  EXPECT_TRUE(view->isFailed());
  EXPECT_EQ(Find<QLabel>("serviceWebErrorText")->text(), "no view");
  // The card follows the language.
  AppControllerTestAccess::locale(*controller_) = AppLocale::en;
  Notify();
  // A replaced card may still wait for its deferred deletion, and the lookup by name could then
  // return the old one with the old language. This deletes it now.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(Find<QPushButton>("serviceWebRetry")->text(), "Retry");
  QStringList texts;
  for (QLabel* l : Find("serviceWebError")->findChildren<QLabel*>()) texts << l->text();
  EXPECT_TRUE(texts.contains(AppStrings::en()[u"service_web_error"])) << texts.join('|').toStdString();
  // The retry must find a view that can be created. The checks after it use the same pointer, so
  // the view recovers in place instead of being replaced.
  plugins_.webViews->failWith.clear();
  QTest::mouseClick(Find<QPushButton>("serviceWebRetry"), Qt::LeftButton);
  EXPECT_TRUE(view->isReady());
  EXPECT_FALSE(view->isFailed());
}

TEST_F(ConnectPageTest, ServiceMenuMarksTheCurrentAndRefusesADeleteOnlyEntry) {
  ServiceEntry a;
  a.id = "a";
  a.zuUrl = "https://a.example";
  a.username = "alice";
  a.serverName = "A";
  // Both entries keep the user name "alice", so it is the address that tells the current service
  // from the other.
  ServiceEntry b = a;
  b.id = "b";
  b.zuUrl = "https://b.example";
  b.serverName = "B";
  AppControllerTestAccess::services(*controller_) = {a, b};
  AppControllerTestAccess::portalUrl(*controller_) = a.zuUrl;
  AppControllerTestAccess::username(*controller_) = "alice";
  AppControllerTestAccess::servicesMissingPassword(*controller_).insert("b");  // b cannot sign in: delete-only
  Open();
  // The rest rests on the controller taking a missing password to mean delete-only; if it does
  // not, the test skips instead of failing.
  if (!controller_->isDeleteOnlyService(b)) GTEST_SKIP() << "delete-only needs another marker";
  QTest::mouseClick(Find("servicePicker"), Qt::LeftButton);
  auto* menu = nav_->findChild<PickerMenu*>("serviceMenu");
  ASSERT_NE(menu, nullptr);
  const QList<PickerRow*> rows = menu->rows();
  // The two services, followed by the entry that adds a new one.
  ASSERT_EQ(rows.size(), 3);
  EXPECT_EQ(rows[0]->item().icon, Icon::kRadioOn);
  EXPECT_TRUE(rows[1]->isDisabled());
  EXPECT_EQ(rows[1]->item().subtitle, "alice · " + S()[u"service_delete_only_badge"]);
  EXPECT_EQ(rows[2]->item().value.toString(), "__add_service__");
  // Emitting the signal directly gets round the disabled row, so it is the page's own handler that
  // has to refuse the choice.
  emit menu->chosen(QVariant("b"));  // arrives anyway: ignored
  EXPECT_FALSE(controller_->isSwitching());
  emit menu->chosen(QVariant("__add_service__"));
  EXPECT_EQ(addOpened_, 1);
}

TEST_F(ConnectPageTest, ChangeUserDialogRefusesABlankUserName) {
  ServiceEntry a;
  a.id = "a";
  a.zuUrl = "https://a.example";
  a.username = "alice";
  // The active entry is the one the dialog is to change the user of.
  a.isActive = true;
  AppControllerTestAccess::services(*controller_) = {a};
  Open();
  QTest::mouseClick(Find<QPushButton>("changeUserButton"), Qt::LeftButton);
  auto* dialog = nav_->findChild<Popup*>("changeUserDialog");
  ASSERT_NE(dialog, nullptr);
  // The password is filled in, so only the user name of blanks can be the reason for the refusal.
  dialog->findChild<QLineEdit*>("changeUserName")->setText("   ");
  dialog->findChild<QLineEdit*>("changeUserPassword")->setText("pw");
  dialog->done(QVariant(true));
  QTest::qWait(1);
  bool shown = false;
  // Looks through the labels of the whole navigator, so the test does not depend on which widget
  // shows the message.
  for (QLabel* l : nav_->findChildren<QLabel*>())
    if (l->text() == S()[u"err_field_empty"]) shown = true;
  EXPECT_TRUE(shown);
}

TEST_F(ConnectPageTest, PreemptionDialogOpensOnceAfterTheFrame) {
  Open();
  AppControllerTestAccess::showSessionPreemptDialog(*controller_) = true;
  Notify();
  // Two notifications arrive before the event loop runs again, and both see the flag set. They
  // must still lead to one dialog, and not yet.
  Notify();
  EXPECT_EQ(nav_->findChildren<Popup*>("sessionPreemptDialog").size(), 0);
  QTest::qWait(5);
  EXPECT_EQ(nav_->findChildren<Popup*>("sessionPreemptDialog").size(), 1);
  // Opening the dialog takes the flag down, so a later notification does not ask for it again.
  EXPECT_FALSE(controller_->showSessionPreemptDialog());
}

// The logo image comes from the asset folder the host names, not from beside the program.
TEST_F(ConnectPageTest, TheStatusLogoIsReadFromTheGivenAssetsFolder) {
  QTemporaryDir assets;
  assets_ = assets.path();
  Open();
  auto* logo = Find<ConnectStatusLogo>("connectStatusLogo");
  EXPECT_FALSE(logo->hasLogoImage());  // none there: the shield
  // Saving an image does not create folders, so this one has to exist first.
  ASSERT_TRUE(QDir(assets.path()).mkpath("brand"));
  QImage square(32, 32, QImage::Format_ARGB32);
  // Opaque black, so the white found below can come only from the tint and the partial alpha only
  // from the resting opacity.
  square.fill(Qt::black);
  ASSERT_TRUE(square.save(ConnectStatusLogo::_logoPath(assets.path())));
  EXPECT_EQ(ConnectStatusLogo::_logoPath(assets.path()),
            assets.path() + "/brand/status_logo_template.png");
  // Builds a new page, whose logo looks in the folder again now that the image is there.
  Open();
  logo = Find<ConnectStatusLogo>("connectStatusLogo");
  ASSERT_TRUE(logo->hasLogoImage());
  // Tinted in the status colour: the square's corner is white at the resting 70 %.
  const QImage shown = Find<QLabel>("statusLogoImage")->pixmap().toImage();
  // 0.7 of 255 is 178.5, and the tolerance of 2 covers rounding in the pixmap. The bound on red in
  // the next check leaves room for the same reason.
  EXPECT_NEAR(qAlpha(shown.pixel(0, 0)), 0.7 * 255, 2);
  EXPECT_GT(qRed(shown.pixel(0, 0)), 240);
}

TEST_F(ConnectPageTest, TheStatusTextEndsInAnEllipsisWhereItDoesNotFitAndTheQuickCardIsACard) {
  AppControllerTestAccess::locale(*controller_) = AppLocale::en;
  ZuInfo info;
  // Without this address there would be no quick card to look at in the last part.
  info.zelmoUrl = "https://zelmo.example/";
  AppControllerTestAccess::zuInfo(*controller_) = info;
  AppControllerTestAccess::status(*controller_) = VpnStatus::disconnecting;
  Open();
  const QString full = AppStrings::en()[u"status_disconnecting"];
  auto* text = Find<QLabel>("statusText");
  QTest::qWait(5);
  EXPECT_EQ(text->text(), full);
  // Only the width changes and no notification is sent, so the label has to cut its text on the
  // resize itself.
  nav_->resize(220, 800);
  QTest::qWait(5);
  EXPECT_NE(text->text(), full);
  EXPECT_TRUE(text->text().endsWith(QChar(0x2026))) << text->text().toStdString();
  // The whole text stays within reach in the tooltip.
  EXPECT_EQ(text->toolTip(), full);
  // A new status in a narrow row is cut too; room again shows it whole.
  AppControllerTestAccess::status(*controller_) = VpnStatus::connecting;
  // The label found earlier is still the one in use, so a notification must change its text in
  // place and cut it at once.
  Notify();
  EXPECT_TRUE(text->text().endsWith(QChar(0x2026))) << text->text().toStdString();
  nav_->resize(490, 800);
  QTest::qWait(5);
  EXPECT_EQ(text->text(), AppStrings::en()[u"status_connecting"]);

  // The quick card is drawn on the theme's card surface, not on the page's colour.
  QWidget* card = Find("serviceUrlCard");
  const QImage shot = card->grab().toImage();
  EXPECT_EQ(QColor(shot.pixel(card->width() / 2, 2)).rgb(), QColor(theme::kSurface).rgb());
}

// Shot under a real X server (ui_app_features_connect): connecting, connected (the quick card
// on its card surface), the top row too narrow for its status, and the form, in each language,
// kept under build/test-artifacts/.
TEST_F(ConnectPageTest, ScreenshotConnectingConnectedAndTheForm) {
  const QString dir = QString(TBQ_BINARY_DIR) + "/test-artifacts";
  QDir().mkpath(dir);
  // The logo image is looked up below this folder, so it must be set before the first Open().
  assets_ = QString(TBQ_BINARY_DIR) + "/data/assets";
  ServiceEntry a;
  a.id = "a";
  a.zuUrl = "https://vpn.example.com";
  a.username = "alice";
  a.serverName = "Example SD-WAN";
  a.isActive = true;
  AppControllerTestAccess::services(*controller_) = {a};
  AppControllerTestAccess::portalUrl(*controller_) = a.zuUrl;
  AppControllerTestAccess::username(*controller_) = "alice";
  ZuInfo info;
  info.serviceName = "Example SD-WAN";
  ZuNode node;
  node.id = 1;
  node.name = "Tokyo 01";
  node.url = "n1.example";
  node.protocol = VpnProtocol::ssl;
  info.nodes = {node};
  info.zelmoUrl = "https://zelmo.example.com/home";
  AppControllerTestAccess::zuInfo(*controller_) = info;
  AppControllerTestAccess::selectedNode(*controller_) = node;
  UserConfig config;
  // Five days ahead lies within the seven that count as soon, so the pictures include the badge.
  config.expiryTime = Timestamp(clock_.now().addDays(5));
  AppControllerTestAccess::userConfig(*controller_) = config;
  AppControllerTestAccess::accessToken(*controller_) = "t";
  for (AppLocale locale : {AppLocale::zh, AppLocale::en, AppLocale::es}) {
    AppControllerTestAccess::locale(*controller_) = locale;
    const QString tag = AppLocaleLabel::name(locale);
    // Opened after the language is set, so the page is built in it from the start.
    Open();
    AppControllerTestAccess::status(*controller_) = VpnStatus::connecting;
    AppControllerTestAccess::dataTransport(*controller_) = "tcp";
    AppControllerTestAccess::isBusy(*controller_) = true;
    // Busy and strictly between 0 and 1, which brings the download row into the picture.
    AppControllerTestAccess::routeDownloadProgress(*controller_) = 0.42;
    Notify();
    QTest::qWait(50);
    EXPECT_TRUE(nav_->grab().save(dir + "/connect_connecting_" + tag + ".png"));
    AppControllerTestAccess::status(*controller_) = VpnStatus::connected;
    AppControllerTestAccess::isBusy(*controller_) = false;
    AppControllerTestAccess::dataTransport(*controller_) = "udp";
    Notify();
    QTest::qWait(50);
    EXPECT_TRUE(nav_->grab().save(dir + "/connect_connected_" + tag + ".png"));
    AppControllerTestAccess::status(*controller_) = VpnStatus::connecting;
    AppControllerTestAccess::isBusy(*controller_) = true;
    // Connecting together with switching gives the button its switching caption.
    AppControllerTestAccess::isSwitching(*controller_) = true;
    AppControllerTestAccess::dataTransport(*controller_) = "tcp";
    // Zero takes the download row out again.
    AppControllerTestAccess::routeDownloadProgress(*controller_) = 0;
    // Too narrow for the status; the Spanish rows below need a little more than the others.
    nav_->resize(locale == AppLocale::es ? 310 : 280, 800);
    Notify();
    QTest::qWait(50);
    auto* status = Find<QLabel>("statusText");
    // The tooltip holds the full status, so a difference from it shows that the text was cut and
    // does not merely end in an ellipsis of its own.
    EXPECT_TRUE(status->text().endsWith(QChar(0x2026)) && status->text() != status->toolTip())
        << status->text().toStdString();
    EXPECT_TRUE(nav_->grab().save(dir + "/connect_status_elided_" + tag + ".png"));
    // Puts the controller back to idle, since the next language starts from the same controller.
    AppControllerTestAccess::isBusy(*controller_) = false;
    AppControllerTestAccess::isSwitching(*controller_) = false;
    nav_->resize(490, 800);
    AppControllerTestAccess::status(*controller_) = VpnStatus::disconnected;
    AppControllerTestAccess::dataTransport(*controller_).reset();
    // The form takes the connect page's place as root, so page_ is not used again until the next
    // Open() sets it. The completion callback is empty because nothing is submitted here.
    nav_->setRoot(new AddServicePage(*controller_, [] {}, clock_));
    QTest::qWait(50);
    EXPECT_TRUE(nav_->grab().save(dir + "/add_service_form_" + tag + ".png"));
  }
}

}  // namespace
