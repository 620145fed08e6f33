// Switching to another saved service, removing one, and editing a service's credentials.
#include <QPointer>

#include "app/core/api/api_client.h"
#include "app/core/repositories/backend_repository.h"
#include "app/core/services/vpn_service.h"
#include "app/core/services/route_table_cache.h"
#include "app/core/state/app_controller.h"
#include "app/core/utils/dev_log.h"

QCoro::Task<void> AppController::_disconnectQuietly() {
  try {
    co_await _vpn.disconnect();
  } catch (const std::exception& e) {
    DevLog("AppController", "disconnect failed: " + QString::fromUtf8(e.what()));
  }
}

QCoro::Task<void> AppController::switchService(QString serviceId) {
  QPointer<AppController> self(this);
  const int generation = ++_switchGeneration;
  const std::function<bool()> current = [this, &self, generation] {
    return _alive(self) && _switchGeneration == generation;
  };
  // A switch that ends here also ends what an older, superseded switch had set.
  const auto endEarly = [this](const QString& message) {
    _errorMessage = message;
    if (_isSwitching) _isBusy = _isSwitching = false;
    _notify();
  };

  const QList<ServiceEntry>& services = _savedServices.services();
  std::optional<ServiceEntry> found;
  for (const ServiceEntry& e : services)
    if (e.id == serviceId) found = e;
  if (!found && !services.isEmpty()) found = services.first();
  if (!found) co_return;
  const ServiceEntry target = *found;
  if (isDeleteOnlyService(target)) {
    endEarly(_s()[u"service_delete_only_status"]);
    co_return;
  }

  const std::optional<QString> stored = co_await getSavedPassword(target.id);
  if (!current()) co_return;
  const bool missing = !stored || stored->isEmpty();
  _savedServices.setMissingPassword(target.id, missing);
  if (missing) {
    endEarly(_s()[u"service_delete_only_status"]);
    co_return;
  }

  // The session as the switch takes over from it; from here it is over: a connect of it ends
  // at its next step, and so does a sign-in.
  const Session earlier = _holdSession();
  _newSession();
  _savedServices.setActive([&target](const ServiceEntry& e) { return e.id == target.id; });
  _savedServices._saveServices();

  co_await _disconnectQuietly();
  if (!current()) co_return;

  const std::optional<QString> again = co_await getSavedPassword(target.id);
  if (!current()) co_return;
  const QString secret = again && !again->isEmpty() ? *again : _session.password();
  const QString portal = ApiClient::normalizeBaseUrl(target.zuUrl);
  if (secret.isEmpty() || portal.isEmpty() || target.username.isEmpty()) {
    _newSession();
    _session.clear();
    _resetSession();
    _session.setAccount(portal, target.username);
    endEarly(_s()[u"err_need_relogin"]);
    co_return;
  }

  const int take = _takeBusy();
  _isSwitching = true;
  _errorMessage.reset();
  _notify();
  // Its busy mark and isSwitching go, unless a newer operation took them since.
  const auto release = [this, take, &current] {
    if (current() || take == _busyTakes) _isSwitching = false;
    _freeBusy(take);
    _notify();
  };
  if (!_alive(self)) co_return;
  if (!current()) co_return release();

  bool tookOver = false;
  bool superseded = false;
  try {
    // The base it signed in on last goes first.
    const std::optional<SignIn::Attempt> attempt = co_await _signIn._signInOverCandidates(
        portal, target.apiBaseUrl, secret, target.username, QStringLiteral("switchService"),
        current);
    if (!_alive(self)) co_return;
    if (!attempt || !current()) co_return release();
    const std::optional<LoginSession>& session = attempt->session;
    const QString& winner = attempt->winner;
    if (!session) {
      _errorMessage = SignIn::_loginFailedText(
          attempt->lastError ? *attempt->lastError : AppError::ofText(QStringLiteral("unknown")),
          _s());
    } else {
      co_await _signIn._bindAndPersistApiBase(winner);
      if (!_alive(self)) co_return;
      if (!current()) co_return release();
      _newSession();
      _session.setAccount(portal, target.username);
      _session.setPassword(secret);
      _resetSession();
      _applySession(*session, ApiClient::normalizeBaseUrl(winner));
      tookOver = true;
      co_await _loadPostLoginNetworkConfig();
      if (!_alive(self)) co_return;
      if (!current()) co_return release();
      co_await saveCurrentAsService(winner);
    }
  } catch (...) {
    if (current())
      _errorMessage = SignIn::_loginFailedText(AppError::of(std::current_exception()), _s());
    else
      superseded = true;
  }
  if (!_alive(self)) co_return;
  if (superseded || !current()) co_return release();

  // A failed switch keeps the session it began with, the active mark and the API base going back
  // to that session's service, but only while the service is still saved: else it ends signed
  // out with the target still marked active, the service the user chose for the next start.
  if (_errorMessage && !tookOver) {
    std::optional<QString> heldId;
    if (!earlier.accessToken().isEmpty())
      for (const ServiceEntry& e : _savedServices.services())
        if (!heldId && SavedServices::_sameServiceUrl(e.zuUrl, earlier.portalUrl()) &&
            e.username == earlier.username())
          heldId = e.id;
    if (heldId) {
      _putBackSession(earlier);
    } else {
      _session.clear();
      _resetSession();
    }
    const QString activeId = heldId.value_or(target.id);
    _savedServices.setActive([&activeId](const ServiceEntry& e) { return e.id == activeId; });
    _savedServices._saveServices();
  }
  release();
}

QCoro::Task<void> AppController::removeService(QString serviceId) {
  QPointer<AppController> self(this);
  const qsizetype index = _savedServices.indexOf(serviceId);
  if (index < 0) co_return;
  const ServiceEntry entry = _savedServices.services()[index];
  // The active mark decides while one is set: during a switch it is on the switch's target
  // already, while the session is still the one the switch leaves.
  bool anyActive = false;
  for (const ServiceEntry& e : _savedServices.services()) anyActive = anyActive || e.isActive;
  const bool isCurrent =
      entry.isActive ||
      (!anyActive && !_session.portalUrl().isEmpty() &&
       SavedServices::_sameServiceUrl(entry.zuUrl, _session.portalUrl()) &&
       entry.username == _session.username());
  const std::optional<QString> successor =
      isCurrent ? _savedServices.successorOf(index) : std::nullopt;

  // The session of the active service ends with it: a connect or a sign-in of it stops at its
  // next step, and so does a switch that runs, so the service it removes never comes back.
  if (isCurrent) {
    _newSession();
    ++_switchGeneration;
  }
  const VpnStatus shown = status();
  if (isCurrent && (shown == VpnStatus::connected || shown == VpnStatus::connecting ||
                    shown == VpnStatus::disconnecting)) {
    co_await _disconnectQuietly();
    if (!_alive(self)) co_return;
    _connection.setStatus(VpnStatus::disconnected);
  }

  _savedServices.remove(serviceId);
  co_await _savedServices.forgetPassword(serviceId);
  if (!_alive(self)) co_return;
  RouteTableCache(_scheduler, _routeTableCacheFolder).clearService(serviceId);

  const auto endSession = [this] {
    _newSession();
    _session.clear();
    _resetSession();
  };
  if (!successor) {
    _savedServices._saveServices();
    if (isCurrent || _savedServices.services().isEmpty()) {
      endSession();
      _errorMessage.reset();
      // No switch follows to take over the marks of the one it ended.
      if (_isSwitching) _isBusy = _isSwitching = false;
    }
    _notify();
    co_return;
  }
  _savedServices.setActive([&successor](const ServiceEntry& e) { return e.id == *successor; });
  _savedServices._saveServices();
  co_await switchService(*successor);
  if (!_alive(self)) co_return;
  // When the successor could not be signed in to, the removed service's session goes too.
  if (SavedServices::_sameServiceUrl(_session.portalUrl(), entry.zuUrl) &&
      _session.username() == entry.username) {
    endSession();
    _notify();
  }
}

QCoro::Task<bool> AppController::updateServiceCredentials(QString newPassword,
                                                          QString newUsername,
                                                          QString serviceId,
                                                          std::optional<QString> newServerName) {
  QPointer<AppController> self(this);
  if (_isBusy) co_return false;
  const QString user = newUsername.trimmed();
  if (user.isEmpty()) {
    _errorMessage = _s()[u"err_field_empty"];
    _notify();
    co_return false;
  }
  const std::optional<ServiceEntry> found = _savedServices.find(serviceId);
  if (!found) {
    _errorMessage = _s()[u"err_service_not_found"];
    _notify();
    co_return false;
  }
  const ServiceEntry entry = *found;
  if (isDuplicateService(entry.zuUrl, user, serviceId)) {
    _errorMessage = _s()[u"err_service_already_exists"];
    _notify();
    co_return false;
  }

  const bool active = entry.isActive;
  const QString portal = _session.portalUrl();
  const bool isCurrent = !portal.isEmpty() && SavedServices::_sameServiceUrl(entry.zuUrl, portal) &&
                         (entry.username == _session.username() || user == _session.username());
  const bool newPasswordGiven = !newPassword.isEmpty();
  const bool userChanged = user != entry.username;

  QString signInPassword = newPassword;
  if (!newPasswordGiven) {
    const std::optional<QString> stored = co_await getSavedPassword(serviceId);
    if (!_alive(self)) co_return false;
    signInPassword = stored && !stored->isEmpty() ? *stored : _session.password();
  }

  QString serverName = entry.serverName;
  if (newServerName) {
    if (!newServerName->trimmed().isEmpty())
      serverName = newServerName->trimmed();
    else
      serverName = (active || isCurrent) && _session.zuInfo() ? _session.zuInfo()->serviceName
                                                              : QString();
  }
  ServiceEntry::Changes changes;
  changes.username = user;
  changes.serverName = serverName;
  _savedServices.update(serviceId, changes);

  if (newPasswordGiven) {
    co_await _savedServices._saveServicePassword(serviceId, newPassword);
    if (!_alive(self)) co_return false;
  }
  _savedServices._saveServices();
  _notify();

  if ((!active && !isCurrent) || (!userChanged && !newPasswordGiven)) {
    _errorMessage.reset();
    _notify();
    co_return true;
  }
  if (signInPassword.isEmpty()) {
    _errorMessage = _s()[u"err_need_relogin"];
    _notify();
    co_return false;
  }
  co_await _disconnectQuietly();
  if (!_alive(self)) co_return false;
  // A sign-in another operation overtook never checked the credentials.
  const SignInOutcome outcome = co_await login(entry.zuUrl, signInPassword, user);
  if (!_alive(self)) co_return false;
  co_return outcome == SignInOutcome::signedIn && !_session.accessToken().isEmpty();
}
