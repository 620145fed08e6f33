// Sign-in: the candidate API bases of a service, trying them in order, taking the session over,
// the network configuration after it, the silent sign-in at start and the address check.
#include <QPointer>

#include "app/core/api/api_client.h"
#include "app/core/repositories/backend_repository.h"
#include "app/core/services/internet_probe.h"
#include "app/core/services/preferences_store.h"
#include "app/core/state/app_controller.h"
#include "app/core/utils/dev_log.h"

namespace {

const char kApiBaseKey[] = "api_base_url";

}  // namespace

QCoro::Task<QStringList> AppController::_apiBaseCandidatesForPortal(QString portal) {
  QPointer<AppController> self(this);
  QStringList candidates;
  const auto add = [&candidates](const QString& value) {
    const QString base = ApiClient::normalizeBaseUrl(value);
    if (!base.isEmpty() && !candidates.contains(base)) candidates.append(base);
  };
  add(portal);
  try {
    const std::optional<ZuInfo> info = co_await _repository.fetchZuInfo(portal);
    if (!_alive(self)) co_return QStringList(candidates);
    if (info) {
      for (const QString& domain : info->backupDomains) {
        // The password would travel in clear to a host the service named, not the user.
        if (domain.trimmed().startsWith(QLatin1String("http://"), Qt::CaseInsensitive)) {
          DevLog("AppController", "skipping backup domain without TLS: " + domain.trimmed());
          continue;
        }
        add(domain);
      }
    }
  } catch (const std::exception& e) {
    DevLog("AppController",
           "fetchZuInfo for candidates failed: " + QString::fromUtf8(e.what()));
  }
  co_return QStringList(candidates);
}

QCoro::Task<void> AppController::_bindApiBase(QString base, bool persist) {
  const QString normalized = ApiClient::normalizeBaseUrl(base);
  if (normalized.isEmpty()) co_return;
  _repository.bindApiBase(normalized);
  if (!persist) co_return;
  try {
    _preferences->setString(kApiBaseKey, normalized);
  } catch (const std::exception& e) {
    DevLog("AppController", "saving api_base_url failed: " + QString::fromUtf8(e.what()));
  }
}

QCoro::Task<void> AppController::_bindAndPersistApiBase(QString base) {
  co_await _bindApiBase(std::move(base), true);
}

void AppController::_resetSession() {
  _session.clearNodeChoice();
  _nodes.setSelectedProtocol(VpnProtocol::auto_);
  _routeDownloadProgress = 0;
  _pushMessages.clear();
  _splitRoutes.clear();
}

void AppController::_putBackSession(const Session& held) {
  _session.putBack(held);
  // Its heartbeat and calls go on to its own service, not to the candidate tried last.
  if (!held.apiBase().isEmpty()) _repository.bindApiBase(held.apiBase());
}

void AppController::_applySession(const LoginSession& session, QString apiBase) {
  _session.takeOver(session, std::move(apiBase));
  _autoSelectSingleNode();
  const std::optional<UserConfig>& config = _session.userConfig();
  if (!config || _session.portalUrl().isEmpty() || _session.username().isEmpty()) return;
  if (_savedServices.recordExpiry(_session.portalUrl(), _session.username(), config->expiryTime))
    _savedServices._saveServices();
}

QCoro::Task<void> AppController::_loadPostLoginNetworkConfig() {
  if (_session.accessToken().isEmpty() || _session.sessionId().isEmpty()) co_return;
  QPointer<AppController> self(this);
  try {
    const std::optional<QString> base = _tokenBase();
    const QString token = _session.accessToken();
    const int number = _session.number();
    const NetworkConfig config = co_await _repository.fetchNetworkConfig(token, base);
    // Another session taken over meanwhile keeps its own configuration.
    if (!_alive(self) || _session.number() != number) co_return;
    _session.setNetworkConfig(config);
    _session.adoptRouteTableUrl(config.routeTableUrl.value_or(QString()));
    _autoSelectSingleNode();
  } catch (const std::exception& e) {
    if (!_alive(self)) co_return;
    DevLog("AppController", "post-login network-config failed: " + QString::fromUtf8(e.what()));
  }
}

QCoro::Task<void> AppController::login(QString serviceAddress, QString password_,
                                       QString username_) {
  QPointer<AppController> self(this);
  if (_isBusy) {
    _addServiceErrorKind = AddServiceErrorKind::generic;
    _errorMessage = _s()[u"err_login_failed"];
    _notify();
    co_return;
  }
  _takeBusy();
  _errorMessage.reset();
  _addServiceErrorKind = AddServiceErrorKind::none;
  _notify();
  if (!_alive(self)) co_return;

  const Session earlier = _holdSession();
  const QList<ServiceEntry> servicesBefore = _savedServices.services();
  bool tookOver = false;
  const auto fail = [this](const AppError& error) {
    if (_isCredentialsFailure(error)) {
      _addServiceErrorKind = AddServiceErrorKind::credentials;
      _errorMessage = _s()[u"err_add_service_credentials"];
    } else if (_isAddressConnectFailure(error)) {
      _addServiceErrorKind = AddServiceErrorKind::addressConnect;
      _errorMessage = _s()[u"err_add_service_address_connect"];
    } else {
      _addServiceErrorKind = AddServiceErrorKind::generic;
      _errorMessage = _s()[u"err_login_failed"] + ": " + _errorMessageText(error);
    }
    _appendSessionLog(QStringLiteral("登录失败: ") + *_errorMessage);
  };

  try {
    if (serviceAddress.trimmed().isEmpty() || username_.trimmed().isEmpty() ||
        password_.isEmpty()) {
      _errorMessage = _s()[u"err_field_empty"];
      _appendSessionLog(QStringLiteral("登录失败: ") + *_errorMessage);
    } else {
      _session.setAccount(ApiClient::normalizeBaseUrl(serviceAddress), username_.trimmed());
      _session.setPassword(password_);
      const QString portal = _session.portalUrl(), user = _session.username(), secret = password_;

      const QStringList candidates = co_await _apiBaseCandidatesForPortal(portal);
      if (!_alive(self)) co_return;
      std::optional<LoginSession> session;
      QString winner;
      std::optional<AppError> lastError;
      for (const QString& candidate : candidates) {
        co_await _bindApiBase(candidate, false);
        if (!_alive(self)) co_return;
        try {
          LoginSession s = co_await _repository.loginAndCreateSession(portal, secret, user);
          if (!_alive(self)) co_return;
          session = std::move(s);
          winner = candidate;
          break;
        } catch (...) {
          if (!_alive(self)) co_return;
          const AppError error = AppError::of(std::current_exception());
          DevLog("AppController",
                 "login candidate failed (" + candidate + "): " + _errorMessageText(error));
          lastError = error;
        }
      }

      if (!session) {
        fail(lastError ? *lastError : AppError::ofText(QStringLiteral("unknown")));
      } else {
        co_await _bindAndPersistApiBase(winner);
        if (!_alive(self)) co_return;
        _newSession();
        tookOver = true;
        _resetSession();
        _applySession(*session, ApiClient::normalizeBaseUrl(winner));
        co_await _loadPostLoginNetworkConfig();
        if (!_alive(self)) co_return;
        co_await saveCurrentAsService(winner);
        if (!_alive(self)) co_return;
        _appendSessionLog(QStringLiteral("登录成功: ") + _session.username() + " @ " +
                          _session.portalUrl());
      }
    }
  } catch (...) {
    if (!_alive(self)) co_return;
    fail(AppError::of(std::current_exception()));
  }

  if (_errorMessage && !earlier.accessToken().isEmpty()) {
    _putBackSession(earlier);
    if (tookOver) {
      // The new session had been recorded (the list, its active mark, the base to start on):
      // that goes back with the earlier session, as after a failed switch.
      _newSession();
      _savedServices.restore(servicesBefore);
      _savedServices._saveServices();
      co_await _bindApiBase(earlier.apiBase(), true);
      if (!_alive(self)) co_return;
    }
  }
  _isBusy = false;
  _notify();
}

QCoro::Task<void> AppController::_tryAutoLogin() {
  QPointer<AppController> self(this);
  const QList<ServiceEntry>& services = _savedServices.services();
  if (!_session.accessToken().isEmpty() || services.isEmpty()) co_return;
  qsizetype index = -1;
  for (qsizetype i = 0; i < services.size() && index < 0; ++i)
    if (services[i].isActive) index = i;
  if (index < 0) {
    index = 0;
    const QString firstId = services[0].id;
    _savedServices.setActive([&firstId](const ServiceEntry& e) { return e.id == firstId; });
    _savedServices._saveServices();
  }
  const ServiceEntry entry = services[index];
  _session.setAccount(ApiClient::normalizeBaseUrl(entry.zuUrl), entry.username);
  _notify();
  if (!_alive(self)) co_return;

  if (!entry.zuUrl.isEmpty() && !entry.username.isEmpty()) {
    const std::optional<QString> saved = co_await getSavedPassword(entry.id);
    if (!_alive(self)) co_return;
    if (saved && !saved->isEmpty()) {
      DevLog("AppController", "tryAutoLogin: found saved password, silent login");
      _isAutoLoggingIn = true;
      _notify();
      try {
        co_await login(entry.zuUrl, *saved, entry.username);
      } catch (...) {
        if (self) _isAutoLoggingIn = false;
        throw;
      }
      if (!_alive(self)) co_return;
      _isAutoLoggingIn = false;
    } else {
      DevLog("AppController", "tryAutoLogin: no saved password for service " + entry.id);
      _errorMessage = _s()[u"err_need_relogin"];
    }
  }
  _notify();
}

QCoro::Task<bool> AppController::_probeInternet() {
  if (_internetProbe) co_return co_await _internetProbe();
  co_return co_await LookUpProbeHost(_scheduler);
}

QCoro::Task<std::optional<QString>> AppController::resolveServiceAddress(QString address) {
  QPointer<AppController> self(this);
  _addServiceErrorKind = AddServiceErrorKind::none;
  const QString trimmed = address.trimmed();
  if (trimmed.isEmpty()) co_return _s()[u"err_field_empty"];
  const QString unreachable = _s()[u"err_add_service_address_connect"];
  const bool online = co_await _probeInternet();
  if (!_alive(self)) co_return std::nullopt;
  if (!online) {
    _addServiceErrorKind = AddServiceErrorKind::addressConnect;
    co_return unreachable;
  }
  const std::optional<ZuInfo> info = co_await _repository.fetchZuInfo(trimmed);
  if (!_alive(self)) co_return std::nullopt;
  if (!info || info->nodes.isEmpty()) {
    _addServiceErrorKind = AddServiceErrorKind::addressConnect;
    co_return unreachable;
  }
  co_return std::nullopt;
}

void AppController::clearTransientLoginError() {
  if (!_errorMessage && _addServiceErrorKind == AddServiceErrorKind::none) return;
  _errorMessage.reset();
  _addServiceErrorKind = AddServiceErrorKind::none;
  _notify();
}

std::optional<QMap<QString, QString>> AppController::embedBearerHeaders() const {
  const QString token = _session.accessToken().trimmed();
  if (token.isEmpty()) return std::nullopt;
  return QMap<QString, QString>{{QStringLiteral("Authorization"), "Bearer " + token}};
}
