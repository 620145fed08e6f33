/*
 * Follows the signed-in session while it is connected: a timed heartbeat whose answers can bring a
 * message, start a refresh of the service information or end the connection, and a check of the
 * VPN service's last error for a take-over. The coroutines copy what they send before their first
 * await and ask a guard afterwards, because the watch may be gone or another session current by
 * then. Effects outside the session and the logs go through the hooks.
 */
#include "app/core/state/session_watch.h"

#include <algorithm>

#include "app/core/repositories/backend_repository.h"
#include "app/core/services/vpn_service.h"
#include "app/core/state/logs.h"
#include "app/core/state/session.h"
#include "app/core/utils/dev_log.h"

namespace {

constexpr int kPreemptDisconnectMs = 5000;

QString ErrorText(const std::exception& e) { return QString::fromUtf8(e.what()); }

}  // namespace

SessionWatch::SessionWatch(Scheduler& scheduler, BackendRepository& repository, VpnService& vpn,
                           Session& session, Logs& logs, Hooks hooks)
    : _scheduler(scheduler),
      _repository(repository),
      _vpn(vpn),
      _session(session),
      _logs(logs),
      _hooks(std::move(hooks)) {}

std::function<bool()> SessionWatch::_currentFor(int number) const {
  // Copies: the watch itself may be gone when this is asked.
  return [alive = _hooks.alive, session = &_session, number] {
    // The order matters: the session pointer is followed only once alive() has said yes. A guard
    // made for number 4 turns false as soon as the session moves on to 5.
    return alive() && session->number() == number;
  };
}

void SessionWatch::_onConnected() {
  _logs.appendAppDebug("_onConnected enter");
  _heartbeatFailures = 0;
  _startHeartbeat();
  _logs.appendAppDebug("_onConnected exit");
}

void SessionWatch::_onDisconnected() {
  _heartbeatFailures = 0;
  _stopHeartbeat();
}

void SessionWatch::_startHeartbeat() {
  if (!_hooks.alive()) return;
  // Drops a timer from an earlier start, so two never run side by side.
  _heartbeatTimer.reset();
  const std::optional<ZuInfo>& info = _session.zuInfo();
  // Held between 30 seconds and an hour: 10 becomes 30, 120 stays, 9000 becomes 3600. Without
  // service information it is 30.
  const int seconds = std::clamp(info ? info->heartbeatInterval : 30, 30, 3600);
  // The first heartbeat goes out at once instead of after a full interval. It runs up to its first
  // suspension before returning and may call hooks, so alive() is asked again before the timer is
  // made.
  _doHeartbeat();
  if (!_hooks.alive()) return;
  _heartbeatTimer = _scheduler.createTimer();
  _heartbeatTimer->start(seconds * 1000, false, [this] { _doHeartbeat(); });
}

void SessionWatch::_stopHeartbeat() { _heartbeatTimer.reset(); }

QCoro::Task<void> SessionWatch::_doHeartbeat() {
  // Without a token or session id nothing is sent, and that does not count as a failure.
  if (_session.accessToken().isEmpty() || _session.sessionId().isEmpty()) co_return;
  const QString token = _session.accessToken(), device = _hooks.deviceInfo();
  const QString session = _session.sessionId();
  const std::optional<QString> base = _session.tokenBase();
  // The answer of an earlier session (a force-disconnect included) is not this one's.
  const std::function<bool()> current = _currentFor(_session.number());
  try {
    const HeartbeatResponse answer =
        co_await _repository.sendHeartbeat(token, device, session, base);
    // Comes before any member is touched, since this object may no longer exist after the await.
    if (!current()) co_return;
    _heartbeatFailures = 0;
    _handleHeartbeatResponse(answer);
  } catch (const std::exception& e) {
    if (!current()) co_return;
    // Errors raised while the answer is handled count here too, not only failed requests.
    ++_heartbeatFailures;
    DevLog("AppController", "heartbeat failed (#" + QString::number(_heartbeatFailures) +
                                "): " + ErrorText(e));
    // Three failures in a row are logged and the count starts over; the connection is not ended
    // for them.
    if (_heartbeatFailures >= 3) {
      DevLog("AppController", "heartbeat unreachable after 3 attempts, keeping connection alive");
      _heartbeatFailures = 0;
    }
  }
}

void SessionWatch::_handleHeartbeatResponse(const HeartbeatResponse& response) {
  switch (response.type) {
    case HeartbeatReturnType::confirm:
      break;
    case HeartbeatReturnType::notification:
      if (!response.message) break;
      // The newest message stands first.
      _pushMessages.prepend(*response.message);
      _hooks.notify();
      break;
    case HeartbeatReturnType::zuUpdate:
      _refreshZu();
      break;
    case HeartbeatReturnType::forceDisconnect:
      DevLog("AppController", "heartbeat returned forceDisconnect, disconnecting");
      // Set before the disconnect, so a take-over check that starts from then on returns at once
      // and does not report the same event twice.
      _sessionKicked = true;
      _hooks.showError(_hooks.kickedText());
      _showSessionPreemptDialog = true;
      _hooks.disconnect();
      _hooks.notify();
      break;
  }
}

QCoro::Task<void> SessionWatch::_refreshZu() {
  // The present portal is tried first, then the backup domains in order. The first to answer ends
  // the loop and becomes the portal address, so the next refresh starts with it. When all fail,
  // the old information stays.
  QStringList candidates{_session.portalUrl()};
  if (_session.zuInfo()) candidates += _session.zuInfo()->backupDomains;
  const QString token = _session.accessToken();
  const std::optional<QString> base = _session.tokenBase();
  // Service information of an earlier session never replaces the current one's.
  const std::function<bool()> current = _currentFor(_session.number());
  for (const QString& candidate : candidates) {
    try {
      const QString domain = candidate;
      ZuInfo fresh = co_await _repository.refreshZuInfo(token, domain, base);
      if (!current()) co_return;
      _session.refreshZuInfo(fresh, domain);
      _hooks.notify();
      co_return;
    } catch (const std::exception& e) {
      if (!current()) co_return;
      DevLog("AppController", "refreshZu failed for " + candidate + ": " + ErrorText(e));
    }
  }
  DevLog("AppController", "all backup domains failed");
}

QCoro::Task<void> SessionWatch::_handlePossibleSessionPreempt() {
  // One check at a time, and none once the session is marked as kicked.
  if (_preemptCheckInFlight || _sessionKicked) co_return;
  _preemptCheckInFlight = true;
  const std::function<bool()> alive = _hooks.alive;
  const std::function<bool()> current = _currentFor(_session.number());
  try {
    const std::optional<QString> last = co_await _vpn.getLastError();
    if (!alive()) co_return;
    const QString native = last.value_or(QString()).trimmed();
    // A take-over of an earlier session's tunnel is not reported into the current one.
    if (current() && native.contains(QStringLiteral("SESSION_PREEMPTED"))) {
      _sessionKicked = true;
      const QString text = _hooks.kickedText();
      _hooks.showError(text);
      _showSessionPreemptDialog = true;
      _logs.appendSession(QStringLiteral("会话被顶号断开: ") + text);
      _logs.appendAppDebug("session preempt: native=" + native);
      co_await _hooks.disconnectWithin(kPreemptDisconnectMs);
      // Only alive() is asked here, so the screens are told even when the session number changed
      // during the disconnect.
      if (!alive()) co_return;
      _hooks.notify();
    }
  } catch (const std::exception& e) {
    if (!alive()) co_return;
    DevLog("AppController", "session preempt handle failed: " + ErrorText(e));
  }
  // Reached after a finished check and after a caught error, so the next check can run. The early
  // returns above skip it because the watch, and the flag with it, is gone.
  if (alive()) _preemptCheckInFlight = false;
}
