// The app's core on the fake host and a private store folder, a locale controller on an
// in-memory store, and a themed window-sized navigator to push the settings screens on.
#pragma once

#include <QApplication>
#include <QLabel>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>

#include "app/core/i18n/locale_controller.h"
#include "app/core/services/preferences_store.h"
#include "app/core/services/secure_store.h"
#include "app/core/state/app_controller.h"
#include "app/core/state/app_dependencies.h"
#include "app/core/views/animations.h"
#include "app/core/views/app_bar.h"
#include "app/core/views/navigator.h"
#include "app/core/views/theme.h"
#include "tests/app_testing/fake_keyring.h"
#include "tests/app_testing/fake_vpn_host.h"
#include "tests/app_testing/manual_scheduler.h"
#include "tests/app_testing/run_task.h"
#include "tests/app_testing/app_controller_test_access.h"

// Answers at once from a map, so no coroutine here ever waits and a saved choice lasts as long as
// the object.
class MemoryLocalePreferences : public LocalePreferences {
 public:
  QCoro::Task<std::optional<QString>> readText(QString key) override {
    // A key never written gives nullopt, which stays distinct from a key stored with an empty
    // text.
    if (!values.contains(key)) co_return std::nullopt;
    co_return QString(values.value(key));
  }
  QCoro::Task<void> writeText(QString key, QString value) override {
    // Counts calls, not changes: writing the same value twice adds two.
    ++writes;
    values[key] = value;
    co_return;
  }
  QMap<QString, QString> values;
  int writes = 0;
};

class SettingsHarness;
// The harness in use, so the free helpers can run its clock's due work too.
inline ManualScheduler* gHarnessClock = nullptr;

// Owns the whole stack under test. The usual order is to construct it, seed the controller through
// AppControllerTestAccess, then push pages; writes made after a page is open need notify() to
// announce them.
class SettingsHarness {
 public:
  explicit SettingsHarness(AppLocale language = AppLocale::en) : locale(localePrefs, language) {
    Animations::setEnabled(false);
    theme::applyToApplication();
    gHarnessClock = &clock;
    start();
    AppControllerTestAccess::locale(*controller) = language;
    // As the root does: the controller follows the chosen language, so the screens opened with
    // the controller alone change language with the rest.
    QObject::connect(&locale, &LocaleController::changed, [this] {
      // The controller is null between stop() and the next start(). The comparison keeps changed
      // from being emitted when the controller already has the language.
      if (!controller || controller->locale() == locale.appLocale()) return;
      AppControllerTestAccess::locale(*controller) = locale.appLocale();
      emit controller->changed();
    });
    navigator = new Navigator;
    navigator->resize(400, 650);
    navigator->setRoot(new QWidget);
    navigator->show();
    QCoreApplication::processEvents();
  }
  ~SettingsHarness() {
    // The pages were built on the controller, so they go before stop() destroys it. The QPointer
    // is null if the navigator is already gone, and deleting null does nothing.
    delete navigator.data();
    stop();
    // settle() is static and may be called with no harness alive; it must not reach a destroyed
    // clock.
    gHarnessClock = nullptr;
  }

  // After stop() this builds a new controller over the same folder, clock and host, as an app
  // restart would. Pages pushed earlier still refer to the old controller.
  void start() {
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
    AppController::Deps c{prefs, secure, &clock};
    c.appDebugLogPath = tmp.path() + "/app_debug.log";
    c.vpnDebugLogPath = tmp.path() + "/vpn_debug.log";
    controller = std::make_unique<AppController>(*deps->repository, *deps->vpn, c);
    clock.advance(0);
  }
  // The controller goes first because it was built on references into deps. The null checks let
  // the destructor call this after a test has already done so.
  void stop() {
    if (controller) controller->dispose();
    if (deps) deps->dispose();
    controller.reset();
    deps.reset();
  }

  // Pushes page and lets it settle; returns it typed.
  template <typename P>
  P* push(P* page) {
    navigator->push(page);
    settle();
    return page;
  }
  static void settle() {
    // Work done in one round can queue more for the next, hence three. processEvents() alone does
    // not deliver deferred deletes, so they are sent by hand; otherwise findChild could still meet
    // widgets on their way out.
    for (int i = 0; i < 3; ++i) {
      if (gHarnessClock) gHarnessClock->advance(0);
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
  void notify() {
    emit controller->changed();
    settle();
  }
  // The top page must contain an AppBar, as the result of findChild is used directly.
  QString topTitle() const { return navigator->topPage()->findChild<AppBar*>()->title(); }

  static ServiceEntry service(const QString& id, const QString& url, const QString& user,
                              bool active = false, const QString& name = QString()) {
    ServiceEntry e;
    e.id = id;
    e.zuUrl = url;
    e.username = user;
    e.serverName = name;
    e.isActive = active;
    return e;
  }

  QTemporaryDir tmp;
  // Built from tmp, and host below from clock, so the order of these members matters; localePrefs
  // likewise has to precede locale.
  QString folder = tmp.path() + "/Tobrelquin/Tobrelquin";
  ManualScheduler clock;
  FakeVpnHost host{clock};
  std::shared_ptr<PreferencesStore> prefs;
  std::shared_ptr<SecureStore> secure;
  std::unique_ptr<AppDependencies> deps;
  std::unique_ptr<AppController> controller;
  MemoryLocalePreferences localePrefs;
  LocaleController locale;
  QPointer<Navigator> navigator;
};

// Clicks the named child of w (its centre).
template <typename W = QWidget>
inline void ClickNamed(QWidget* w, const QString& name) {
  W* child = w->findChild<W*>(name);
  // ASSERT_NE returns from this helper only, so the calling test carries on after a missing child;
  // it also requires the helper to return void.
  ASSERT_NE(child, nullptr) << name.toStdString();
  QTest::mouseClick(child, Qt::LeftButton, {}, child->rect().center());
  SettingsHarness::settle();
}
