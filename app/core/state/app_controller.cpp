/*
 * Builds the controller's parts, wires them together with callbacks and takes them down again. The
 * parts do not know the controller; they report through lambdas that lead to _notify, the error
 * text, the busy flag or another part. State changes reach the screens through _notify, which
 * emits changed until dispose sets _disposed. Construction must finish wiring before the status
 * subscription starts, and dispose must set its flag before it stops the parts.
 */
#include "app/core/state/app_controller.h"

#include <QSysInfo>

#include "app/core/config/build_config.h"
#include "app/core/repositories/backend_repository.h"
#include "app/core/services/official_api_service.h"
#include "app/core/services/vpn_service.h"
#include "app/core/services/preferences_store.h"
#include "app/core/services/secure_store.h"
#include "app/core/utils/dev_log.h"
#include "app/core/utils/host_log_tail.h"

namespace {

// Used for both _scheduler and _logs, so that they run on the same clock whether or not one was
// supplied.
Scheduler& SchedulerOf(const AppController::Deps& deps) {
  return deps.scheduler ? *deps.scheduler : Scheduler::system();
}

}  // namespace

AppController::AppController(BackendRepository& repository, VpnService& vpn)
    : AppController(repository, vpn, Deps{}) {}

// Members are built in the order the header declares them, not the order written here. Several
// callbacks reach parts built later, for example .connected uses _sessionWatch from within
// _connection, so they must not be called during construction. The alive callbacks hold a QPointer
// and can be asked after the controller is gone; the others capture this directly and are valid
// only while alive holds.
AppController::AppController(BackendRepository& repository, VpnService& vpn, Deps deps)
    : _scheduler(SchedulerOf(deps)),
      _preferences(deps.preferences ? deps.preferences : PreferencesStore::standard()),
      _secureStore(deps.secureStore ? deps.secureStore : SecureStore::standard()),
      _logs(SchedulerOf(deps), deps.appDebugLogPath.value_or(AppDebugLog::defaultPath()),
            deps.vpnDebugLogPath.value_or(host_log_tail::vpnDebugLogPath())),
      _internetProbe(std::move(deps.internetProbe)),
      _routeTableCacheFolder(deps.routeTableCacheFolder),
      _vpn(vpn),
      _repository(repository),
      _notices(_preferences),
      _savedServices(_preferences, _secureStore),
      _toggles(_preferences),
      _nodes(_preferences),
      _signIn(repository, _preferences, [this] { return _probeInternet(); }),
      _connection(_scheduler, vpn, _nodes, _logs,
                  {.alive = [self = QPointer<AppController>(this)] { return _alive(self); },
                   .notify = [this] { _notify(); },
                   .connected = [this] { _sessionWatch._onConnected(); },
                   .down = [this] { _sessionWatch._onDisconnected(); },
                   .disconnectedEvent = [this] { _sessionWatch._handlePossibleSessionPreempt(); },
                   .watchdog = [this] { _connectFlow._onConnectWatchdog(); }}),
      _sessionWatch(_scheduler, repository, vpn, _session, _logs,
                    {.alive = [self = QPointer<AppController>(this)] { return _alive(self); },
                     .notify = [this] { _notify(); },
                     .kickedText = [this] { return _s()[u"err_session_kicked"]; },
                     .showError = [this](QString text) { _setError(std::move(text)); },
                     .disconnect = [this] { disconnect(); },
                     .disconnectWithin =
                         [this](int ms) { return _connection._disconnectWithin(ms); },
                     .deviceInfo = [this] { return _deviceInfo(); }}),
      _connectFlow(_scheduler, vpn, repository, _session, _nodes, _toggles, _connection, _logs,
                   _preferences, _routeTableCacheFolder,
                   {.alive = [self = QPointer<AppController>(this)] { return _alive(self); },
                    .notify = [this] { _notify(); },
                    .strings = [this]() -> const AppStrings& { return _s(); },
                    .error = [this] { return _errorMessage; },
                    .setError = [this](std::optional<QString> text) { _setError(std::move(text)); },
                    .isBusy = [this] { return _isBusy; },
                    .takeBusy = [this] { return _takeBusy(); },
                    .freeBusy = [this](std::optional<int> take) { _freeBusy(take); },
                    .availableNodes = [this] { return availableNodes(); },
                    .activeService = [this] { return activeService(); },
                    .probeInternet = [this] { return _probeInternet(); },
                    .rememberNode = [this](ZuNode node) { _rememberLastNode(std::move(node)); },
                    .clearKicked = [this] { _sessionWatch.clearKicked(); }}) {
  // Subscribed only now, in the body, because a status event can lead into _sessionWatch and
  // _connectFlow, which must exist by then.
  _connection.subscribe(this);
  // The task is not awaited: it runs to its first wait here and continues after the constructor
  // has returned.
  _loadServices();
  _loadToggles();  // reads the store without waiting: done on return
  // Counts off the toggles, one of the two start-up steps; the saved services are the other.
  _startupStepDone();
  // A supplied API wins over the build's configuration. With neither, _officialApi stays null, so
  // its users must check it.
  if (deps.officialApi) {
    _officialApi = std::move(deps.officialApi);
  } else if (OfficialConfig::enabled()) {
    _officialApi = std::make_shared<OfficialApiService>(
        OfficialApiService::Deps{OfficialConfig::baseUrl(), _preferences, &_scheduler});
  }
}

AppController::~AppController() { dispose(); }

void AppController::dispose() {
  if (_disposed) return;
  // Set before the parts are stopped, so anything they trigger on the way already finds _alive
  // false and _notify silent. It also makes the destructor's call harmless after an explicit
  // dispose.
  _disposed = true;
  _connection.dispose();
  _sessionWatch.dispose();
  _noticesRetryTimer.reset();
  // Null receiver and method remove every listener of changed. The QObject:: prefix is needed
  // because the controller's own disconnect() hides the inherited one.
  QObject::disconnect(this, &AppController::changed, nullptr, nullptr);
}

void AppController::_startupStepDone() {
  // Going from 2 to 1 returns quietly, 1 to 0 notifies once, and a further call stops at the first
  // test instead of counting below zero.
  if (_startupStepsLeft == 0 || --_startupStepsLeft > 0) return;
  _notify();
}

int AppController::_takeBusy() {
  _isBusy = true;
  return ++_busyTakes;
}

void AppController::_freeBusy(std::optional<int> take) {
  // A stale take must not clear a newer operation's flag. If a connect takes 1 and a disconnect
  // then takes 2, freeing 1 changes nothing, while freeing 2 or passing none clears it.
  if (!take || *take == _busyTakes) _isBusy = false;
}

// The session moves on first, so that _connectFlow, built with this same _session, is told only
// once the new one is current.
void AppController::_newSession() {
  _session.next();
  _connectFlow.sessionChanged();
}

void AppController::_notify() {
  if (_disposed) return;
  emit changed();
}

void AppController::setLocale(AppLocale locale) {
  // Setting the same language again returns early and spares the screens a needless refresh.
  if (locale == _locale) return;
  _locale = locale;
  _notify();
}

const AppStrings& AppController::_s() const {
  // The enum value serves as the table index, so the order of AppLocale and that of the tables in
  // AppStrings must stay in step.
  return AppStrings::forIndex(static_cast<int>(_locale));
}

QString AppController::_deviceInfo() const {
  const QString os = QSysInfo::prettyProductName().trimmed();
  // Qt reports "unknown" when it cannot tell the system, so that is treated like an empty name and
  // a fixed text is sent. Both results keep the "windows/" prefix, whatever the system: the name
  // "Linux" gives "windows/Linux".
  if (os.isEmpty() || os.compare("unknown", Qt::CaseInsensitive) == 0) {
    DevLog("AppController", "deviceInfo failed: operating system name not available");
    return QStringLiteral("windows/Linux");
  }
  return QStringLiteral("windows/") + os;
}
