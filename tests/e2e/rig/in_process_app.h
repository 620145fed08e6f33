// The app's controller in the calling process on its real services, as the app's entry builds
// them: the host channel client on a messenger (an InProcessHost's), the service repository and
// HTTPS through the system's trust store, the system resolver for the internet probe. Its
// stores and logs are in a folder of its own (the secure store's key in a file). Build it
// inside the client namespace, after the QCoreApplication.
//
//   rig::InProcessHost host;
//   rig::InProcessApp app(&host.messenger);
//   RunTask(app.c->login(api.baseUrl(), password, user), 30000);
//   RunTask(app.c->connect(), 60000);
//
// Header only: it needs the app's code (Qt), which the rig library does not link.
#pragma once

#include <QTemporaryDir>
#include <memory>

#include "app/core/services/preferences_store.h"
#include "app/core/services/secure_store.h"
#include "app/core/state/app_controller.h"
#include "app/core/state/app_dependencies.h"
#include "tests/app_testing/fake_keyring.h"
#include "tests/app_testing/run_task.h"
#include "toolkit/binary_messenger.h"

namespace rig {

struct InProcessApp {
  explicit InProcessApp(toolkit::BinaryMessenger* messenger) {
    const QString folder = tmp.path() + "/Tobrelquin/Tobrelquin";
    auto prefs = std::make_shared<PreferencesStore>(folder);
    auto secure = std::make_shared<SecureStore>(
        SecureStore::Deps{folder, std::make_shared<FakeKeyring>(false), nullptr});
    AppDependencies::Deps d;
    d.messenger = messenger;
    d.preferences = prefs;
    d.secureStore = secure;
    d.appDebugLogPath = debugLog();
    deps = RunTask(AppDependencies::build(d), 20000);
    AppController::Deps cd;
    cd.preferences = prefs;
    cd.secureStore = secure;
    cd.appDebugLogPath = debugLog();
    cd.vpnDebugLogPath = tmp.filePath("vpn_debug.log");
    cd.routeTableCacheFolder = tmp.filePath("routes");
    c = std::make_unique<AppController>(*deps->repository, *deps->vpn, cd);
  }
  ~InProcessApp() { End(); }
  InProcessApp(const InProcessApp&) = delete;
  InProcessApp& operator=(const InProcessApp&) = delete;

  // The controller and its services gone, as when the app ends; safe to call twice.
  void End() {
    if (c) c->dispose();
    if (deps) deps->dispose();
    c.reset();
    deps.reset();
  }
  QString debugLog() const { return tmp.filePath("app_debug.log"); }

  QTemporaryDir tmp;
  std::unique_ptr<AppDependencies> deps;
  std::unique_ptr<AppController> c;
};

}  // namespace rig
