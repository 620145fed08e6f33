// Sign-in: over the service's candidate API bases (SignIn), taking the session over, the network
// configuration after it, and the silent sign-in at start.
#include <QPointer>

#include "app/core/api/api_client.h"
#include "app/core/repositories/backend_repository.h"
#include "app/core/services/internet_probe.h"
#include "app/core/state/app_controller.h"
#include "app/core/utils/dev_log.h"
#include "app/core/utils/log_text.h"

// Must run before _applySession, which chooses a node for the new session; the other way round,
// that choice would be wiped here.
void AppController::_resetSession() {
  _session.clearNodeChoice();
  _nodes.setSelectedProtocol(VpnProtocol::auto_);
  _connectFlow.resetRouteDownloadProgress();
  _sessionWatch.clearPushMessages();
  _splitRoutes.clear();
}

void AppController::_putBackSession(const Session& held) {
  _session.putBack(held);
  // Its heartbeat and calls go on to its own service, not to the candidate tried last.
  if (!held.apiBase().isEmpty()) _repository.bindApiBase(held.apiBase());
}

// The session is taken over first because the node choice reads the nodes from it. The expiry is
// recorded only when configuration, portal and user name are all present, and the list is saved
// only if recordExpiry returns true.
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
    // Base, token and number are copied before the await, so the request and the later check refer
    // to the same session.
    const std::optional<QString> base = _session.tokenBase();
    const QString token = _session.accessToken();
    const int number = _session.number();
    const NetworkConfig config = co_await _repository.fetchNetworkConfig(token, base);
    // Another session taken over meanwhile keeps its own configuration.
    if (!_alive(self) || _session.number() != number) co_return;
    // Stored before the node is chosen again: availableNodes() prefers the nodes of the network
    // configuration to those that came with the sign-in.
    _session.setNetworkConfig(config);
    _session.adoptRouteTableUrl(config.routeTableUrl.value_or(QString()));
    _autoSelectSingleNode();
  } catch (const std::exception& e) {
    // A failed fetch is only logged, so the sign-in stands without this configuration.
    if (!_alive(self)) co_return;
    DevLog("AppController", "post-login network-config failed: " + QString::fromUtf8(e.what()));
  }
}

// Arguments come by value because the coroutine runs on after the caller's own may be gone. The
// result separates a failure, which leaves _errorMessage set, from overtaken, where another
// operation or the controller's end cut the sign-in short.
QCoro::Task<SignInOutcome> AppController::login(QString serviceAddress, QString password_,
                                                QString username_) {
  QPointer<AppController> self(this);
  // A second sign-in is refused without touching the busy state, which belongs to the operation
  // already running.
  if (_isBusy) {
    _signIn.setAddServiceErrorKind(AddServiceErrorKind::generic);
    _errorMessage = _s()[u"err_login_failed"];
    _notify();
    co_return SignInOutcome::failed;
  }
  const int take = _takeBusy();
  _errorMessage.reset();
  _signIn.setAddServiceErrorKind(AddServiceErrorKind::none);
  _notify();
  if (!_alive(self)) co_return SignInOutcome::overtaken;

  // A switch, a removal of the active service or a session end meanwhile makes another session
  // current: the sign-in then ends at its next step, writing nothing into what replaced it.
  int number = _session.number();
  // The number is captured by reference because this sign-in changes it itself. Say it starts at 5
  // and the takeover makes it 6: number is then updated to 6, and a later switch to 7 makes
  // current() false.
  const std::function<bool()> current = [this, self, &number] {
    return _alive(self) && _session.number() == number;
  };
  const QString portal = ApiClient::normalizeBaseUrl(serviceAddress);
  const QString user = username_.trimmed();
  // Uses members, so callers must have checked _alive first. It sets no error message: what is on
  // screen now belongs to the operation that came in between.
  const auto overtaken = [this, take, &portal, &user] {
    _appendSessionLog(QStringLiteral("登录未完成（另一操作在先）: ") + log_text::controlsEscaped(user) +
                      " @ " + log_text::controlsEscaped(portal));
    _freeBusy(take);
    _notify();
    return SignInOutcome::overtaken;
  };

  // Both copies are taken before anything changes; the rollback at the end puts them back.
  const Session earlier = _holdSession();
  const QList<ServiceEntry> servicesBefore = _savedServices.services();
  bool tookOver = false;
  // Does not leave the method. It only fills _errorMessage, which further down decides both the
  // rollback and the returned outcome.
  const auto fail = [this](const AppError& error) {
    const SignInFailure failure = SignIn::classify(error, _s());
    _signIn.setAddServiceErrorKind(failure.kind);
    _errorMessage = failure.text;
    _appendSessionLog(QStringLiteral("登录失败: ") + log_text::controlsEscaped(*_errorMessage));
  };

  try {
    // Address and user are trimmed for this test, the password is not: one made of spaces counts
    // as given.
    if (serviceAddress.trimmed().isEmpty() || user.isEmpty() || password_.isEmpty()) {
      _errorMessage = _s()[u"err_field_empty"];
      _appendSessionLog(QStringLiteral("登录失败: ") + *_errorMessage);
    } else {
      // Over a signed-in session the account tried goes in only with the session it wins: until
      // then the session stays one service's, whatever overtakes this sign-in.
      if (earlier.accessToken().isEmpty()) {
        _session.setAccount(portal, user);
        _session.setPassword(password_);
      }
      const QString secret = password_;

      const std::optional<SignIn::Attempt> attempt = co_await _signIn._signInOverCandidates(
          portal, QString(), secret, user, QStringLiteral("login"), current);
      if (!_alive(self)) co_return SignInOutcome::overtaken;
      if (!attempt || !current()) co_return overtaken();
      const std::optional<LoginSession>& session = attempt->session;
      const QString& winner = attempt->winner;

      if (!session) {
        // No candidate gave a session. The last error is classified, or the plain text "unknown"
        // if there was none.
        fail(attempt->lastError ? *attempt->lastError : AppError::ofText(QStringLiteral("unknown")));
      } else {
        co_await _signIn._bindAndPersistApiBase(winner);
        if (!_alive(self)) co_return SignInOutcome::overtaken;
        if (!current()) co_return overtaken();
        // The takeover starts here. The number must be read again right after _newSession(), with
        // no await between, or current() would take this sign-in for overtaken by itself. tookOver
        // tells the rollback that more than the session has to go back.
        _newSession();
        number = _session.number();
        tookOver = true;
        // Set here for both cases: over a signed-in session the account was held back until now.
        _session.setAccount(portal, user);
        _session.setPassword(secret);
        _resetSession();
        _applySession(*session, ApiClient::normalizeBaseUrl(winner));
        co_await _loadPostLoginNetworkConfig();
        if (!_alive(self)) co_return SignInOutcome::overtaken;
        if (!current()) co_return overtaken();
        co_await saveCurrentAsService(winner);
        if (!_alive(self)) co_return SignInOutcome::overtaken;
        if (!current()) co_return overtaken();
        _appendSessionLog(QStringLiteral("登录成功: ") +
                          log_text::controlsEscaped(_session.username()) + " @ " +
                          log_text::controlsEscaped(_session.portalUrl()));
      }
    }
  } catch (...) {
    // The order matters: first whether the controller exists, then whether the session is still
    // this one. An error from an overtaken sign-in is not shown.
    if (!_alive(self)) co_return SignInOutcome::overtaken;
    if (!current()) co_return overtaken();
    fail(AppError::of(std::current_exception()));
  }

  // Only a session that was signed in is put back. After a failed first sign-in the account
  // entered stays in the session. A refused password fails before the takeover, so the list and
  // active mark need no restoring then.
  if (_errorMessage && !earlier.accessToken().isEmpty()) {
    _putBackSession(earlier);
    if (tookOver) {
      // The new session had been recorded (the list, its active mark, the base to start on):
      // that goes back with the earlier session, as after a failed switch.
      _newSession();
      _savedServices.restore(servicesBefore);
      _savedServices._saveServices();
      co_await _signIn._bindApiBase(earlier.apiBase(), true);
      if (!_alive(self)) co_return SignInOutcome::overtaken;
    }
  }
  // Freed only after the rollback, so no operation that waits for the busy state starts on a
  // half-restored session.
  _freeBusy(take);
  _notify();
  co_return _errorMessage ? SignInOutcome::failed : SignInOutcome::signedIn;
}

QCoro::Task<void> AppController::_tryAutoLogin() {
  QPointer<AppController> self(this);
  const QList<ServiceEntry>& services = _savedServices.services();
  if (!_session.accessToken().isEmpty() || services.isEmpty()) co_return;
  qsizetype index = -1;
  // The first entry marked active wins; the loop ends as soon as index is set. If the second and
  // third of three are marked, index is 1.
  for (qsizetype i = 0; i < services.size() && index < 0; ++i)
    if (services[i].isActive) index = i;
  if (index < 0) {
    index = 0;
    // Copied because setActive works on the very list that services refers to.
    const QString firstId = services[0].id;
    _savedServices.setActive([&firstId](const ServiceEntry& e) { return e.id == firstId; });
    _savedServices._saveServices();
  }
  // A copy, since the list can change during the awaits below; login() itself saves the service.
  const ServiceEntry entry = services[index];
  _session.setAccount(ApiClient::normalizeBaseUrl(entry.zuUrl), entry.username);
  // A switch or a removal while the password is read has the last word.
  const int number = _session.number();
  _notify();
  if (!_alive(self)) co_return;

  if (!entry.zuUrl.isEmpty() && !entry.username.isEmpty()) {
    const std::optional<QString> saved = co_await getSavedPassword(entry.id);
    if (!_alive(self) || _session.number() != number) co_return;
    // An empty saved password is treated like a missing one: the user is asked to sign in again
    // and login() is not called.
    if (saved && !saved->isEmpty()) {
      DevLog("AppController", "tryAutoLogin: found saved password, silent login");
      _signIn.setAutoLoggingIn(true);
      _notify();
      try {
        co_await login(entry.zuUrl, *saved, entry.username);
      } catch (...) {
        // The flag must come down on this path too, or the silent sign-in would seem to go on.
        // login() may have outlived the controller, hence the test of self.
        if (self) _signIn.setAutoLoggingIn(false);
        throw;
      }
      if (!_alive(self)) co_return;
      _signIn.setAutoLoggingIn(false);
    } else {
      DevLog("AppController", "tryAutoLogin: no saved password for service " + entry.id);
      _errorMessage = _s()[u"err_need_relogin"];
    }
  }
  _notify();
}

QCoro::Task<bool> AppController::_probeInternet() {
  // A probe set on the controller takes the place of the host lookup.
  if (_internetProbe) co_return co_await _internetProbe();
  co_return co_await LookUpProbeHost(_scheduler);
}

QCoro::Task<std::optional<QString>> AppController::resolveServiceAddress(QString address) {
  QPointer<AppController> self(this);
  // Holds the guarded pointer by value, so it can still be asked after the controller has gone.
  const std::function<bool()> alive = [self] { return _alive(self); };
  co_return co_await _signIn.resolveServiceAddress(std::move(address), _s(), alive);
}

QString AppController::userFacingErrorMessage(const AppError& error) const {
  return SignIn::userFacingErrorMessage(error, _s());
}

void AppController::clearTransientLoginError() {
  // With neither a message nor an error kind set there is nothing to clear, and the listeners are
  // not woken.
  if (!_errorMessage && _signIn.addServiceErrorKind() == AddServiceErrorKind::none) return;
  _errorMessage.reset();
  _signIn.setAddServiceErrorKind(AddServiceErrorKind::none);
  _notify();
}

std::optional<QMap<QString, QString>> AppController::embedBearerHeaders() const {
  const QString token = _session.accessToken().trimmed();
  // No token gives no map at all rather than an empty one, so a caller can tell "not signed in"
  // apart.
  if (token.isEmpty()) return std::nullopt;
  return QMap<QString, QString>{{QStringLiteral("Authorization"), "Bearer " + token}};
}
