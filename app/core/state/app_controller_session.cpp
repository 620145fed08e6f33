// Supervision of the signed-in session while a tunnel is up: the heartbeat and what its answers
// ask for, the refresh of the service information over the backup domains, and the check for a
// session taken over elsewhere when the tunnel goes down.
#include <QPointer>
#include <algorithm>

#include "app/core/repositories/backend_repository.h"
#include "app/core/services/vpn_service.h"
#include "app/core/state/app_controller.h"
#include "app/core/utils/dev_log.h"

namespace {

constexpr int kPreemptDisconnectMs = 5000;

QString ErrorText(const std::exception& e) { return QString::fromUtf8(e.what()); }


}  // namespace

// An empty API base becomes nullopt, so requests see "no base given" instead of an empty address.
std::optional<QString> AppController::_tokenBase() const {
  if (_session.apiBase().isEmpty()) return std::nullopt;
  return _session.apiBase();
}

void AppController::_onConnected() {
  _appendAppDebug("_onConnected enter");
  _heartbeatFailures = 0;
  _startHeartbeat();
  _appendAppDebug("_onConnected exit");
}

void AppController::_onDisconnected() {
  ++_disconnects;
  _heartbeatFailures = 0;
  _stopHeartbeat();
}

// Sends one heartbeat at once and then starts the timer. The interval is held between 30 and 3600
// seconds: 10 becomes 30, 7200 becomes 3600, and missing service information gives 30.
void AppController::_startHeartbeat() {
  if (_disposed) return;
  _heartbeatTimer.reset();
  const std::optional<ZuInfo>& info = _session.zuInfo();
  const int seconds = std::clamp(info ? info->heartbeatInterval : 30, 30, 3600);
  _doHeartbeat();
  // The first heartbeat runs synchronously up to its first suspension, so disposal is tested again
  // before a new timer is made.
  if (_disposed) return;
  _heartbeatTimer = _scheduler.createTimer();
  _heartbeatTimer->start(seconds * 1000, false, [this] { _doHeartbeat(); });
}

void AppController::_stopHeartbeat() { _heartbeatTimer.reset(); }

// Needs both an access token and a session id, else no request is sent. Token, session id and base
// are copied before the await, since the session may be replaced while the request is under way.
QCoro::Task<void> AppController::_doHeartbeat() {
  QPointer<AppController> self(this);
  if (_session.accessToken().isEmpty() || _session.sessionId().isEmpty()) co_return;
  const QString token = _session.accessToken(), device = _deviceInfo();
  const QString session = _session.sessionId();
  const std::optional<QString> base = _tokenBase();
  const int number = _session.number();
  // The answer of an earlier session (a force-disconnect included) is not this one's.
  const auto current = [&self, number] {
    return _alive(self) && self->_session.number() == number;
  };
  try {
    const HeartbeatResponse answer =
        co_await _repository.sendHeartbeat(token, device, session, base);
    if (!current()) co_return;
    _heartbeatFailures = 0;
    _handleHeartbeatResponse(answer);
  } catch (const std::exception& e) {
    // A failure that belongs to an earlier session must not count against the current one.
    if (!current()) co_return;
    ++_heartbeatFailures;
    DevLog("AppController", "heartbeat failed (#" + QString::number(_heartbeatFailures) +
                                "): " + ErrorText(e));
    // Failures in a row count 1, 2, 3; the third is logged and the count starts again at 0. The
    // tunnel is left up, and a successful answer also resets the count.
    if (_heartbeatFailures >= 3) {
      DevLog("AppController", "heartbeat unreachable after 3 attempts, keeping connection alive");
      _heartbeatFailures = 0;
    }
  }
}

void AppController::_handleHeartbeatResponse(const HeartbeatResponse& response) {
  switch (response.type) {
    case HeartbeatReturnType::confirm:
      break;
    case HeartbeatReturnType::notification:
      if (!response.message) break;
      // Newest message first. A notification without a message was dropped just above.
      _pushMessages.prepend(*response.message);
      _notify();
      break;
    case HeartbeatReturnType::zuUpdate:
      // Not awaited: the refresh continues on its own and logs its own failures, so the heartbeat
      // doesn't wait for it.
      _refreshZu();
      break;
    case HeartbeatReturnType::forceDisconnect:
      DevLog("AppController", "heartbeat returned forceDisconnect, disconnecting");
      // Set before disconnecting, because _handlePossibleSessionPreempt returns at once when it
      // finds this mark; the same take-over is then not reported twice.
      _sessionKicked = true;
      _errorMessage = _s()[u"err_session_kicked"];
      _showSessionPreemptDialog = true;
      disconnect();
      _notify();
      break;
  }
}

// Tries the portal first and then the backup domains in order, stopping at the first answer. If
// the portal fails and the first backup answers, the second is never asked. When all fail, the
// session keeps the information it had.
QCoro::Task<void> AppController::_refreshZu() {
  QPointer<AppController> self(this);
  QStringList candidates{_session.portalUrl()};
  if (_session.zuInfo()) candidates += _session.zuInfo()->backupDomains;
  const QString token = _session.accessToken();
  const std::optional<QString> base = _tokenBase();
  const int number = _session.number();
  // Service information of an earlier session never replaces the current one's.
  const auto current = [&self, number] {
    return _alive(self) && self->_session.number() == number;
  };
  for (const QString& candidate : candidates) {
    try {
      const QString domain = candidate;
      ZuInfo fresh = co_await _repository.refreshZuInfo(token, domain, base);
      if (!current()) co_return;
      // The domain that answered is handed over with the information, so the session learns which
      // candidate worked.
      _session.refreshZuInfo(fresh, domain);
      _notify();
      co_return;
    } catch (const std::exception& e) {
      if (!current()) co_return;
      DevLog("AppController", "refreshZu failed for " + candidate + ": " + ErrorText(e));
    }
  }
  DevLog("AppController", "all backup domains failed");
}

// Asks the VPN service for its last error and treats the take-over marker in it as the end of the
// session. Overlapping calls, and calls after a kick was already noted, return at once.
QCoro::Task<void> AppController::_handlePossibleSessionPreempt() {
  QPointer<AppController> self(this);
  if (_preemptCheckInFlight || _sessionKicked) co_return;
  _preemptCheckInFlight = true;
  const int number = _session.number();
  try {
    const std::optional<QString> last = co_await _vpn.getLastError();
    if (!_alive(self)) co_return;
    // No error at all is read as empty text, which can't contain the marker.
    const QString native = last.value_or(QString()).trimmed();
    // A take-over of an earlier session's tunnel is not reported into the current one.
    if (_session.number() == number && native.contains(QStringLiteral("SESSION_PREEMPTED"))) {
      _sessionKicked = true;
      _errorMessage = _s()[u"err_session_kicked"];
      _showSessionPreemptDialog = true;
      _appendSessionLog(QStringLiteral("会话被顶号断开: ") + *_errorMessage);
      _appendAppDebug("session preempt: native=" + native);
      co_await _disconnectWithin(kPreemptDisconnectMs);
      if (!_alive(self)) co_return;
      _notify();
    }
  } catch (const std::exception& e) {
    if (!_alive(self)) co_return;
    DevLog("AppController", "session preempt handle failed: " + ErrorText(e));
  }
  // Reached after a match, after no match and after a caught failure, so a later check can run.
  if (self) _preemptCheckInFlight = false;
}
