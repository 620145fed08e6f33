// Supervision of the signed-in session while a tunnel is up: the heartbeat and what its answers
// ask for, the refresh of the service information over the backup domains, and the check for a
// session taken over elsewhere when the tunnel goes down.
#include <QPointer>
#include <algorithm>

#include "app/core/repositories/http_backend_repository.h"
#include "app/core/services/platform_vpn_service.h"
#include "app/core/state/app_controller.h"
#include "app/core/utils/dev_log.h"

namespace {

constexpr int kPreemptDisconnectMs = 5000;

QString ErrorText(const std::exception& e) { return QString::fromUtf8(e.what()); }


}  // namespace

std::optional<QString> AppController::_tokenBase() const {
  if (sessionApiBase.isEmpty()) return std::nullopt;
  return sessionApiBase;
}

void AppController::_onConnected() {
  _appendAppDebug("_onConnected enter");
  heartbeatFailures = 0;
  _startHeartbeat();
  _appendAppDebug("_onConnected exit");
}

void AppController::_onDisconnected() {
  ++_disconnects;
  heartbeatFailures = 0;
  _stopHeartbeat();
}

void AppController::_startHeartbeat() {
  if (_disposed) return;
  heartbeatTimer.reset();
  const int seconds = std::clamp(zuInfo ? zuInfo->heartbeatInterval : 30, 30, 3600);
  _doHeartbeat();
  if (_disposed) return;
  heartbeatTimer = _scheduler.createTimer();
  heartbeatTimer->start(seconds * 1000, false, [this] { _doHeartbeat(); });
}

void AppController::_stopHeartbeat() { heartbeatTimer.reset(); }

QCoro::Task<void> AppController::_doHeartbeat() {
  QPointer<AppController> self(this);
  if (accessToken.isEmpty() || sessionId.isEmpty()) co_return;
  const QString token = accessToken, device = _deviceInfo(), session = sessionId;
  const std::optional<QString> base = _tokenBase();
  const int number = sessionNumber;
  // The answer of an earlier session (a force-disconnect included) is not this one's.
  const auto current = [&self, number] { return _alive(self) && self->sessionNumber == number; };
  try {
    const HeartbeatResponse answer =
        co_await repository.sendHeartbeat(token, device, session, base);
    if (!current()) co_return;
    heartbeatFailures = 0;
    _handleHeartbeatResponse(answer);
  } catch (const std::exception& e) {
    if (!current()) co_return;
    ++heartbeatFailures;
    DevLog("AppController", "heartbeat failed (#" + QString::number(heartbeatFailures) +
                                "): " + ErrorText(e));
    if (heartbeatFailures >= 3) {
      DevLog("AppController", "heartbeat unreachable after 3 attempts, keeping connection alive");
      heartbeatFailures = 0;
    }
  }
}

void AppController::_handleHeartbeatResponse(const HeartbeatResponse& response) {
  switch (response.type) {
    case HeartbeatReturnType::confirm:
      break;
    case HeartbeatReturnType::notification:
      if (!response.message) break;
      pushMessages.prepend(*response.message);
      _notify();
      break;
    case HeartbeatReturnType::zuUpdate:
      _refreshZu();
      break;
    case HeartbeatReturnType::forceDisconnect:
      DevLog("AppController", "heartbeat returned forceDisconnect, disconnecting");
      sessionKicked = true;
      errorMessage = _s()[u"err_session_kicked"];
      showSessionPreemptDialog = true;
      disconnect();
      _notify();
      break;
  }
}

QCoro::Task<void> AppController::_refreshZu() {
  QPointer<AppController> self(this);
  QStringList candidates{portalUrl};
  if (zuInfo) candidates += zuInfo->backupDomains;
  const QString token = accessToken;
  const std::optional<QString> base = _tokenBase();
  const int number = sessionNumber;
  // Service information of an earlier session never replaces the current one's.
  const auto current = [&self, number] { return _alive(self) && self->sessionNumber == number; };
  for (const QString& candidate : candidates) {
    try {
      const QString domain = candidate;
      ZuInfo fresh = co_await repository.refreshZuInfo(token, domain, base);
      if (!current()) co_return;
      zuInfo = fresh;
      portalUrl = domain;
      _notify();
      co_return;
    } catch (const std::exception& e) {
      if (!current()) co_return;
      DevLog("AppController", "refreshZu failed for " + candidate + ": " + ErrorText(e));
    }
  }
  DevLog("AppController", "all backup domains failed");
}

QCoro::Task<void> AppController::_handlePossibleSessionPreempt() {
  QPointer<AppController> self(this);
  if (preemptCheckInFlight || sessionKicked) co_return;
  preemptCheckInFlight = true;
  const int number = sessionNumber;
  try {
    const std::optional<QString> last = co_await vpn.getLastError();
    if (!_alive(self)) co_return;
    const QString native = last.value_or(QString()).trimmed();
    // A take-over of an earlier session's tunnel is not reported into the current one.
    if (sessionNumber == number && native.contains(QStringLiteral("SESSION_PREEMPTED"))) {
      sessionKicked = true;
      errorMessage = _s()[u"err_session_kicked"];
      showSessionPreemptDialog = true;
      _appendSessionLog(QStringLiteral("会话被顶号断开: ") + *errorMessage);
      _appendAppDebug("session preempt: native=" + native);
      co_await _disconnectWithin(kPreemptDisconnectMs);
      if (!_alive(self)) co_return;
      _notify();
    }
  } catch (const std::exception& e) {
    if (!_alive(self)) co_return;
    DevLog("AppController", "session preempt handle failed: " + ErrorText(e));
  }
  if (self) preemptCheckInFlight = false;
}
