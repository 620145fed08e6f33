// The app's core as the root builds it, on the fake host, a three-listener fixture service over
// real HTTPS and a private folder for the stores, the app debug log and the route-table cache.
// restart() builds it again on the same folder, as the next start of the app. At the end every
// file the run wrote, and every diagnostic message, is searched for the test's secrets.
#pragma once

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <memory>

#include "app/core/api/api_client.h"
#include "app/core/services/platform_vpn_service.h"
#include "app/core/services/preferences_store.h"
#include "app/core/services/secure_store.h"
#include "app/core/state/app_controller.h"
#include "app/core/state/app_dependencies.h"
#include "tests/app_testing/fake_keyring.h"
#include "tests/app_testing/fake_vpn_host.h"
#include "tests/app_testing/manual_scheduler.h"
#include "tests/app_testing/run_task.h"
#include "tests/fixtures/api_fixture_server.h"
#include "tests/fixtures/api_fixture_service.h"
#include "tests/fixtures/task_outcome.h"
#include "tests/fixtures/test_trust_store.h"

namespace controller_harness {

inline const QString kPassword = QStringLiteral("pw-7Hq ZZ-secret");
inline const QString kToken = QStringLiteral("tok-9Kx-secret");
inline const QString kWireGuardKey = QStringLiteral("wgkey-Qm4-secret");

// Every diagnostic message of the process, for the secrets check.
inline QStringList& Messages() {
  static QStringList messages;
  return messages;
}

inline void Capture(QtMsgType, const QMessageLogContext&, const QString& text) {
  Messages().append(text);
}

class ControllerTest : public ::testing::Test {
 protected:
  using Json = nlohmann::ordered_json;

  void SetUp() override {
    TBQ_TRUST_TEST_CA_OR_SKIP(fixtures::TestCa::shared());
    ASSERT_TRUE(tmp.isValid());
    previousHandler = qInstallMessageHandler(Capture);
    handlerInstalled = true;
    service.token = kToken;
    service.nodes = Json::array(
        {fixtures::FixtureService::node(1, "n1.example"),
         fixtures::FixtureService::node(2, "n2.example", 8443, "wireguard")});
    service.nodes[1]["client_private_key"] = kWireGuardKey.toStdString();
  }

  void TearDown() override {
    stop();
    if (handlerInstalled) qInstallMessageHandler(previousHandler);
    expectNoSecretsWritten();
    Messages().clear();
  }

  // Builds the app on the folder; the silent sign-in runs until it settles.
  void start(bool settle = true) {
    prefs = std::make_shared<PreferencesStore>(folder, clock);
    secure = std::make_shared<SecureStore>(SecureStore::Deps{folder, keyring, &clock});
    AppDependencies::Deps d;
    d.messenger = host.messenger();
    d.preferences = prefs;
    d.secureStore = secure;
    d.scheduler = &clock;
    d.appDebugLogPath = tmp.filePath("app_debug.log");
    if (gatewayLogin) d.vpn.gatewayLogin = gatewayLogin;
    deps = RunTask(AppDependencies::build(d));
    AppController::Deps cd;
    cd.preferences = prefs;
    cd.secureStore = secure;
    cd.scheduler = &clock;
    cd.appDebugLogPath = tmp.filePath("app_debug.log");
    cd.vpnDebugLogPath = tmp.filePath("vpn_debug.log");
    cd.internetProbe = [] { return Online(); };
    cd.routeTableCacheFolder = cacheFolder();
    controller = std::make_unique<AppController>(*deps->repository, *deps->vpn, cd);
    QObject::connect(controller.get(), &AppController::changed, [this] {
      ++notifications;
      if (controller && controller->isAutoLoggingIn()) sawAutoLoggingIn = true;
    });
    if (settle) idle();
  }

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

  // Runs the event loop with the test clock moving in small steps (retry waits, time limits)
  // until ready holds.
  bool runUntil(const std::function<bool()>& ready, int realMs = 20000) {
    QDeadlineTimer deadline(realMs);
    while (!ready()) {
      if (deadline.hasExpired()) return false;
      // Real time passes too, so the test clock runs at most a few times faster than the
      // fixture answers.
      QTest::qWait(1);
      clock.advance(5);
    }
    return true;
  }

  template <typename T>
  fixtures::TaskOutcome<T> run(QCoro::Task<T> task) {
    fixtures::StartedTask<T> started(std::move(task));
    EXPECT_TRUE(runUntil([&] { return started.done(); })) << "the task did not end";
    return started.outcome();
  }

  // Until the controller is neither busy nor signing in silently and the events are done.
  void idle() {
    for (int i = 0; i < 10; ++i) {
      QTest::qWait(1);
      clock.advance(5);
    }
    EXPECT_TRUE(runUntil([&] {
      return !controller->isBusy() && !controller->isAutoLoggingIn();
    }));
  }

  void login(const QString& address, const QString& user, const QString& pw = kPassword) {
    run(controller->login(address, pw, user));
  }

  std::optional<QString> secureRead(const QString& key) {
    auto out = run(secure->read(key));
    return out.value ? *out.value : std::nullopt;
  }

  QString cacheFolder() const { return tmp.filePath("cache"); }

  int loginsOn(int listener) const { return countOn(api, listener, "POST", "/api/v1/auth/login"); }
  static int countOn(const fixtures::ApiFixtureServer& server, int listener, const char* method,
                     const char* path) {
    int n = 0;
    for (const auto& r : server.requestsTo(method, path)) n += r.listener == listener;
    return n;
  }

  // No file under the folder and no diagnostic message holds the password, token or key.
  void expectNoSecretsWritten() {
    QDirIterator it(tmp.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    int files = 0;
    while (it.hasNext()) {
      const QString path = it.next();
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
      const QByteArray bytes = f.readAll();
      ++files;
      for (const QString& secret : {kPassword, kToken, kWireGuardKey, extraSecret}) {
        if (!secret.isEmpty()) {
          EXPECT_FALSE(bytes.contains(secret.toUtf8()))
              << path.toStdString() << " holds " << secret.toStdString();
        }
      }
    }
    for (const QString& m : Messages()) {
      for (const QString& secret : {kPassword, kToken, kWireGuardKey, extraSecret}) {
        if (!secret.isEmpty()) {
          EXPECT_FALSE(m.contains(secret)) << m.toStdString();
        }
      }
    }
    (void)files;
  }

  static QCoro::Task<bool> Online() { co_return true; }

  QTemporaryDir tmp;
  QString folder = tmp.path() + "/Tobrelquin/Tobrelquin";
  QString extraSecret;  // a further secret a test uses
  PlatformVpnService::GatewayLogin gatewayLogin;  // empty: the real gateway login
  ManualScheduler clock;
  FakeVpnHost host{clock};
  fixtures::ApiFixtureServer api{ThreeListeners()};
  fixtures::FixtureService service;
  std::shared_ptr<FakeKeyring> keyring = std::make_shared<FakeKeyring>(false);
  std::shared_ptr<PreferencesStore> prefs;
  std::shared_ptr<SecureStore> secure;
  std::unique_ptr<AppDependencies> deps;
  std::unique_ptr<AppController> controller;
  int notifications = 0;
  bool sawAutoLoggingIn = false;
  QtMessageHandler previousHandler = nullptr;
  bool handlerInstalled = false;

  static fixtures::ApiFixtureServer::Options ThreeListeners() {
    fixtures::ApiFixtureServer::Options o;
    o.listeners = 3;
    return o;
  }
};

}  // namespace controller_harness
