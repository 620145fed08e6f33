// Supervision of the signed-in session while a tunnel is up: the heartbeat and what its answers
// ask for (a message, fresh service information, a forced disconnect), the refresh of the
// service information over the backup domains, and the check for a session taken over
// elsewhere once the tunnel is down. The answers of an earlier session are dropped.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/models/auth_models.h"
#include "app/core/models/model_enums.h"
#include "app/core/models/vpn_models.h"
#include "app/core/utils/scheduler.h"

class BackendRepository;
class Logs;
class Session;
class VpnService;

class SessionWatch {
 public:
  // What the watch asks of the controller that owns it.
  struct Hooks {
    // The controller still exists and is not disposed; asked after every await.
    std::function<bool()> alive;
    std::function<void()> notify;
    // The text of a session the service ended, in the user's language.
    std::function<QString()> kickedText;
    // Shows text as the controller's error.
    std::function<void(QString text)> showError;
    // The user's disconnect, not awaited.
    std::function<void()> disconnect;
    // The host's disconnect, waited for at most ms, its failure ignored.
    std::function<QCoro::Task<void>(int ms)> disconnectWithin;
    std::function<QString()> deviceInfo;
  };

  SessionWatch(Scheduler& scheduler, BackendRepository& repository, VpnService& vpn,
               Session& session, Logs& logs, Hooks hooks);

  const std::unique_ptr<AppTimer>& heartbeatTimer() const { return _heartbeatTimer; }
  int heartbeatFailures() const { return _heartbeatFailures; }
  bool showSessionPreemptDialog() const { return _showSessionPreemptDialog; }
  bool sessionKicked() const { return _sessionKicked; }
  const QList<PushMessage>& pushMessages() const { return _pushMessages; }

  void consumeSessionPreemptDialog() { _showSessionPreemptDialog = false; }
  // A new connect: the last one's take-over is forgotten.
  void clearKicked() { _sessionKicked = false; }
  // A new session starts without the last one's messages.
  void clearPushMessages() { _pushMessages.clear(); }

  // The tunnel is up: the heartbeat runs, now and then every interval.
  void _onConnected();
  // The tunnel is down: no heartbeat.
  void _onDisconnected();
  // After a disconnected event: a session taken over elsewhere is reported once.
  QCoro::Task<void> _handlePossibleSessionPreempt();
  void dispose() { _heartbeatTimer.reset(); }

  void _startHeartbeat();
  void _stopHeartbeat();
  QCoro::Task<void> _doHeartbeat();
  void _handleHeartbeatResponse(const HeartbeatResponse& response);
  QCoro::Task<void> _refreshZu();

 private:
  friend struct AppControllerTestAccess;

  // The session seen at number is still the current one, and the controller is alive.
  std::function<bool()> _currentFor(int number) const;

  Scheduler& _scheduler;
  BackendRepository& _repository;
  VpnService& _vpn;
  Session& _session;
  Logs& _logs;
  Hooks _hooks;
  std::unique_ptr<AppTimer> _heartbeatTimer;
  int _heartbeatFailures = 0;
  bool _showSessionPreemptDialog = false;
  bool _preemptCheckInFlight = false;
  bool _sessionKicked = false;
  QList<PushMessage> _pushMessages;
};
