/*
 * Drives a real AppController over real stores in a temporary folder, with a fake VPN host and a
 * clock that the tests move by hand. Each test starts from a freshly built app and then changes
 * toggles, damages the preferences file or scripts the host's answers. Results are read from the
 * controller, from the files and from a count of its change signals. The folder, host and clock
 * last for the whole test while the stores are new on each start, so a restart shows what was
 * really kept.
 */
#include "app/core/state/app_controller.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/core/api/api_client.h"
#include "app/core/services/platform_vpn_service.h"
#include "app/core/services/preferences_store.h"
#include "app/core/services/secure_store.h"
#include "app/core/state/app_dependencies.h"
#include "tests/app_testing/fake_keyring.h"
#include "tests/app_testing/fake_vpn_host.h"
#include "tests/app_testing/manual_scheduler.h"
#include "tests/app_testing/run_task.h"
#include "tests/fixtures/api_fixture_server.h"
#include "tests/app_testing/app_controller_test_access.h"

namespace {

using Answer = FakeVpnHost::Answer;

// The app's core as the root builds it, on the fake host, a fixture service and a private
// store folder; restart() builds it again on the same folder, as the next start of the app.
class AppControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { stop(); }

  // The order matters: the stores go into the dependencies, and the controller is built on
  // references to the repository and VPN service that the dependencies own.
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
    controller = std::make_unique<AppController>(*deps->repository, *deps->vpn,
                                                 AppController::Deps{prefs, secure, &clock});
    // Connected after construction, so a signal sent while the controller is being built is not
    // counted.
    QObject::connect(controller.get(), &AppController::changed, [this] { ++notifications; });
    clock.advance(0);
  }

  // Both are disposed while both still exist, then the controller is destroyed first because it
  // refers into deps. The null checks allow a start that failed halfway and a second stop().
  void stop() {
    if (controller) controller->dispose();
    if (deps) deps->dispose();
    controller.reset();
    deps.reset();
  }

  void restart() {
    stop();
    start();
  }

  // Reads through a new store, so the answer comes from the file rather than from what prefs holds
  // in memory; a key that was never written gives nullopt.
  std::optional<bool> storedBool(const char* key) {
    return PreferencesStore(folder, clock).getBool(key);
  }

  QTemporaryDir tmp;
  // Needs tmp declared above it, as members are initialised in order; host needs clock in the same
  // way.
  QString folder = tmp.path() + "/Tobrelquin/Tobrelquin";
  ManualScheduler clock;
  FakeVpnHost host{clock};
  std::shared_ptr<PreferencesStore> prefs;
  std::shared_ptr<SecureStore> secure;
  std::unique_ptr<AppDependencies> deps;
  std::unique_ptr<AppController> controller;
  int notifications = 0;
};

TEST_F(AppControllerTest, AFirstStartHasTheStartValues) {
  const AppController& c = *controller;
  EXPECT_TRUE(c.splitRoutingEnabled());
  EXPECT_FALSE(c.externalControlEnabled());
  EXPECT_FALSE(c.minimizeToTrayOnConnect());
  EXPECT_FALSE(c.autoConnectOnLaunch());
  EXPECT_EQ(c.status(), VpnStatus::disconnected);
  EXPECT_EQ(c.locale(), AppLocale::zh);
  EXPECT_EQ(c.officialApi(), nullptr);
  EXPECT_EQ(c.selectedProtocol(), VpnProtocol::auto_);
  EXPECT_FALSE(c.isBusy() || c.isSwitching() || c.isAutoLoggingIn() || c.noticeStateLoaded());
  EXPECT_TRUE(c.services().isEmpty() && c.accessToken().isEmpty() && !c.errorMessage());
  EXPECT_EQ(c.addServiceErrorKind(), AddServiceErrorKind::none);
  EXPECT_FALSE(c.heartbeatTimer() || c.connectWatchdog() || c.transportPollTimer());
  EXPECT_TRUE(c.statusSubscription());
  // Addresses are compared, to show that the controller works on the very objects deps owns.
  EXPECT_EQ(&c.vpn(), deps->vpn.get());
  EXPECT_EQ(&c.repository(), deps->repository.get());
  // Loading the toggles writes nothing.
  EXPECT_FALSE(QFile::exists(prefs->filePath()));
}

TEST_F(AppControllerTest, TogglesAreStoredAndReadBackAfterARestart) {
  RunTask(controller->setSplitRoutingEnabled(false));
  RunTask(controller->setExternalControlEnabled(true));
  RunTask(controller->setMinimizeToTrayOnConnect(true));
  RunTask(controller->setAutoConnectOnLaunch(true));
  EXPECT_EQ(notifications, 4);
  EXPECT_EQ(storedBool("split_routing_enabled"), false);
  EXPECT_EQ(storedBool("external_control_enabled"), true);
  EXPECT_EQ(storedBool("minimize_to_tray_on_connect"), true);
  EXPECT_EQ(storedBool("auto_connect_on_launch"), true);

  restart();
  EXPECT_FALSE(controller->splitRoutingEnabled());
  EXPECT_TRUE(controller->externalControlEnabled());
  EXPECT_TRUE(controller->minimizeToTrayOnConnect());
  EXPECT_TRUE(controller->autoConnectOnLaunch());

  // Changing one toggle must leave the other stored ones in place, hence the check of external
  // control after the second restart.
  RunTask(controller->setAutoConnectOnLaunch(false));
  restart();
  EXPECT_FALSE(controller->autoConnectOnLaunch());
  EXPECT_TRUE(controller->externalControlEnabled());
}

TEST_F(AppControllerTest, ASetterNotifiesBeforeTheValueIsStored) {
  std::vector<std::pair<bool, std::optional<bool>>> seen;  // field and stored value, per notice
  QObject::connect(controller.get(), &AppController::changed, [&] {
    seen.push_back({controller->minimizeToTrayOnConnect(), storedBool("minimize_to_tray_on_connect")});
  });
  // A QCoro task runs as soon as it is called, up to its first suspension, so the field already
  // has the new value before RunTask finishes the write.
  auto task = controller->setMinimizeToTrayOnConnect(true);
  EXPECT_TRUE(controller->minimizeToTrayOnConnect());
  RunTask(std::move(task));
  ASSERT_EQ(seen.size(), 1u);
  // At the moment of the signal the field is true while the file still lacks the key.
  EXPECT_EQ(seen[0], (std::pair<bool, std::optional<bool>>{true, std::nullopt}));
  EXPECT_EQ(storedBool("minimize_to_tray_on_connect"), true);
}

TEST_F(AppControllerTest, AFailingPreferencesStoreKeepsStartValuesAndNewValuesForTheRun) {
  // Stores false, the opposite of the start value, so reading true further down proves the
  // fallback and not a surviving value. It also creates the folder and file that are damaged next.
  RunTask(controller->setSplitRoutingEnabled(false));
  controller->dispose();
  controller.reset();
  {
    QFile f(prefs->filePath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("{\"split_routing_enabled\": fal");
  }
  // A file that does not parse: the toggles keep their start values.
  prefs = std::make_shared<PreferencesStore>(folder, clock);
  // deps stays as it is and just the store and controller are replaced, because building the
  // dependencies on a damaged file throws.
  controller = std::make_unique<AppController>(*deps->repository, *deps->vpn,
                                               AppController::Deps{prefs, secure, &clock});
  EXPECT_TRUE(controller->splitRoutingEnabled());
  EXPECT_TRUE(QFile::exists(prefs->filePath() + ".corrupt-20260101-080000"));

  // Nothing can be written any more: the new value still holds for the run.
  QDir(folder).removeRecursively();
  // A plain file now occupies the folder's path, so the store cannot create its directory again.
  // The setters must still finish without throwing.
  QFile blocker(folder);
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  RunTask(controller->setExternalControlEnabled(true));
  RunTask(controller->setSplitRoutingEnabled(false));
  EXPECT_TRUE(controller->externalControlEnabled());
  EXPECT_FALSE(controller->splitRoutingEnabled());
}

TEST_F(AppControllerTest, TheApiClientStartsOnTheRememberedBaseAndABlankOneGivesNone) {
  fixtures::ApiFixtureServer service;
  const struct {
    QString stored;
    QString base;
  } cases[] = {
      {"   ", ""},
      {" svc.example/ ", "https://svc.example"},
      {service.baseUrl(), service.baseUrl()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.toStdString());
    prefs->setString("api_base_url", c.stored);
    restart();
    EXPECT_EQ(deps->apiClient->baseUrl(), c.base);
  }
  // A missing key must behave like a blank one.
  prefs->remove("api_base_url");
  restart();
  EXPECT_EQ(deps->apiClient->baseUrl(), "");
  EXPECT_EQ(deps->config.apiBaseUrl, "");
}

TEST_F(AppControllerTest, AFailingPreferencesStoreFailsTheBuild) {
  // The first start wrote nothing, so the folder does not exist yet.
  QDir().mkpath(folder);
  QFile f(folder + "/preferences.json");
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("not json");
  f.close();
  AppDependencies::Deps d;
  d.messenger = host.messenger();
  d.preferences = std::make_shared<PreferencesStore>(folder, clock);
  d.secureStore = secure;
  d.scheduler = &clock;
  d.appDebugLogPath = QString();
  // The controller falls back to start values on such a file, but the build lets the error
  // through.
  EXPECT_THROW(RunTask(AppDependencies::build(d)), PreferencesError);
}

TEST_F(AppControllerTest, StatusEventsReachTheControllerUntilDisposeAndNothingAfter) {
  host.answer("getStatus", Answer::Value("connecting"));
  // The new answer is picked up by a poll within these 500 ms, and one change of status gives one
  // notice.
  clock.advance(500);
  EXPECT_EQ(controller->status(), VpnStatus::connecting);
  EXPECT_EQ(notifications, 1);

  // The root disposes the controller first: an event published in between finds no listener.
  controller->dispose();
  emit deps->vpn->statusStream(VpnStatus::connected);
  EXPECT_EQ(controller->status(), VpnStatus::connecting);
  // TearDown disposes both objects again, so dispose() has to bear a second call.
  deps->dispose();
  clock.advance(0);
  const int polls = host.count("getStatus");
  // The answer differs from the current status, so a late poll would show in the status as well as
  // in the count.
  host.answer("getStatus", Answer::Value("connected"));
  clock.advance(5000);
  EXPECT_EQ(host.count("getStatus"), polls);
  EXPECT_EQ(controller->status(), VpnStatus::connecting);
  EXPECT_EQ(notifications, 1);
  EXPECT_EQ(clock.activeTimers(), 0);

  // Nor does a setter reach the screens after dispose.
  RunTask(controller->setAutoConnectOnLaunch(true));
  EXPECT_EQ(notifications, 1);
}

TEST_F(AppControllerTest, TextsFollowTheLocaleAndTheDeviceTextKeepsItsPrefix) {
  const std::pair<AppLocale, const AppStrings*> cases[] = {
      {AppLocale::zh, &AppStrings::zh()},
      {AppLocale::en, &AppStrings::en()},
      {AppLocale::es, &AppStrings::es()},
  };
  for (const auto& [locale, table] : cases) {
    AppControllerTestAccess::locale(*controller) = locale;
    // Compares addresses: each locale must give the shared table itself, not a copy.
    EXPECT_EQ(&controller->_s(), table);
  }
  EXPECT_TRUE(controller->_deviceInfo().startsWith("windows/"));
  // "windows/" is 8 characters long, so a greater size means that some text follows the prefix.
  EXPECT_GT(controller->_deviceInfo().size(), 8);
}

}  // namespace
