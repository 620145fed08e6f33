/*
 * Builds the app's long-lived services in the order they depend on each other, and takes them down
 * again. build() fills gaps in the given Deps with the system scheduler and the standard stores,
 * settles the API base, and makes the API client before the repository that works on it. dispose()
 * stops the services but frees nothing; the freeing is left to the destructor.
 */
#include "app/core/state/app_dependencies.h"

#include "app/core/config/build_config.h"
#include "app/core/services/preferences_store.h"
#include "app/core/services/secure_store.h"
#include "app/core/utils/scheduler.h"

namespace {

// The WireGuard key the channel client restores, read from the secure store.
QCoro::Task<std::optional<QString>> ReadSecure(std::shared_ptr<SecureStore> store, QString key) {
  std::optional<QString> value = co_await store->read(key);
  co_return value;
}

}  // namespace

QCoro::Task<std::unique_ptr<AppDependencies>> AppDependencies::build(Deps deps) {
  Scheduler& scheduler = deps.scheduler ? *deps.scheduler : Scheduler::system();
  std::shared_ptr<PreferencesStore> preferences =
      deps.preferences ? deps.preferences : PreferencesStore::standard();
  std::shared_ptr<SecureStore> secureStore =
      deps.secureStore ? deps.secureStore : SecureStore::standard();

  AppConfig config;
  // A base compiled in wins, and the saved one is then not even read. With neither, AppConfig
  // keeps its own default.
  const QString fixedBase = QString::fromUtf8(build_config::kApiBase).trimmed();
  if (!fixedBase.isEmpty()) {
    config = config.copyWith(fixedBase);
  } else {
    const QString saved = preferences->getString("api_base_url").value_or(QString()).trimmed();
    if (!saved.isEmpty()) config = config.copyWith(saved);
  }

  // The constructor is private and so out of make_unique's reach.
  std::unique_ptr<AppDependencies> built(new AppDependencies());
  built->config = config;
  built->apiClient =
      std::make_unique<ApiClient>(ApiClient::normalizeBaseUrl(config.apiBaseUrl), scheduler);

  PlatformVpnService::Deps vpnDeps = deps.vpn;
  vpnDeps.scheduler = &scheduler;
  // A reader given by the caller is kept. The lambda holds its own share of the store, since it
  // outlives this coroutine's frame.
  if (!vpnDeps.readSecure)
    vpnDeps.readSecure = [secureStore](QString key) { return ReadSecure(secureStore, key); };
  built->vpn = std::make_unique<PlatformVpnService>(deps.messenger, std::move(vpnDeps));

  built->repository = deps.appDebugLogPath
                          ? std::make_unique<HttpBackendRepository>(*built->apiClient, scheduler,
                                                                    *deps.appDebugLogPath)
                          : std::make_unique<HttpBackendRepository>(*built->apiClient, scheduler);
  co_return built;
}

AppDependencies::~AppDependencies() {
  // The repository works on the API client, so it goes first.
  repository.reset();
  apiClient.reset();
  vpn.reset();
}

void AppDependencies::dispose() {
  if (vpn) vpn->dispose();
  if (apiClient) apiClient->dispose();
}
