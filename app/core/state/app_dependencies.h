// The services the controller works with, built once at start and owned for the app's life:
// the host channel client, the service HTTP API and the one API client under it.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <memory>
#include <optional>

#include "app/core/api/api_client.h"
#include "app/core/config/app_config.h"
#include "app/core/repositories/http_backend_repository.h"
#include "app/core/services/platform_vpn_service.h"

class PreferencesStore;
class SecureStore;
class Scheduler;

namespace toolkit {
class BinaryMessenger;
}

class AppDependencies {
 public:
  struct Deps {
    toolkit::BinaryMessenger* messenger = nullptr;   // the host channel's; must outlive vpn
    std::shared_ptr<PreferencesStore> preferences;   // null: the user's store
    std::shared_ptr<SecureStore> secureStore;        // null: the user's store
    Scheduler* scheduler = nullptr;                  // null: Scheduler::system()
    // The channel client's own seams (gateway login, host resolver); the scheduler and the
    // secure-store read are filled in from above when left empty.
    PlatformVpnService::Deps vpn;
    std::optional<QString> appDebugLogPath;          // none: beside the executable
  };

  // Reads the preferences once for the API base; a failing preferences store fails the build
  // (PreferencesError). The channel client starts its status poll at once.
  static QCoro::Task<std::unique_ptr<AppDependencies>> build(Deps deps);

  ~AppDependencies();
  AppDependencies(const AppDependencies&) = delete;
  AppDependencies& operator=(const AppDependencies&) = delete;

  // Stops the status poll and closes the API client. Safe to call twice.
  void dispose();

  // In the order they are kept; each is owned here.
  std::unique_ptr<PlatformVpnService> vpn;
  std::unique_ptr<HttpBackendRepository> repository;
  std::unique_ptr<ApiClient> apiClient;

  // The configuration the API client started from.
  AppConfig config;

 private:
  AppDependencies() = default;
};
