// The host's connection as the app shows it: the status that the host's status stream sets,
// the data transport polled while connected, the time connected, the watchdog that a connect or
// disconnect left settling arms, the wait for a connect's outcome, and the two guards: a late
// "connected" report kept out for a moment after a disconnect was asked for, and the window in
// which the screens may not start a disconnect.
#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QMetaObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/models/vpn_status.h"
#include "app/core/utils/scheduler.h"

class Logs;
class Nodes;
class VpnService;

class ConnectionWatch {
 public:
  // What the watch asks of the controller that owns it.
  struct Hooks {
    // The controller still exists and is not disposed; asked after every await.
    std::function<bool()> alive;
    std::function<void()> notify;
    // A connected event: the session's heartbeat starts.
    std::function<void()> connected;
    // The tunnel went down (an event, or a disconnect the app made): no heartbeat.
    std::function<void()> down;
    // A disconnected event, after down: the check for a session taken over elsewhere.
    std::function<void()> disconnectedEvent;
    // The watchdog ran out while the status was settling.
    std::function<void()> watchdog;
  };

  // How long the screens may not start a disconnect after a connect handed over by elevation.
  static constexpr int kUiDisconnectGuardMs = 15000;

  ConnectionWatch(Scheduler& scheduler, VpnService& vpn, const Nodes& nodes, Logs& logs,
                  Hooks hooks);

  // Connecting or disconnecting: a state the host has yet to settle.
  static bool isSettling(VpnStatus s) {
    return s == VpnStatus::connecting || s == VpnStatus::disconnecting;
  }

  VpnStatus status() const { return _status; }
  const std::optional<QString>& dataTransport() const { return _dataTransport; }
  const std::optional<QDateTime>& connectedAt() const { return _connectedAt; }
  const std::unique_ptr<AppTimer>& transportPollTimer() const { return _transportPollTimer; }
  const std::unique_ptr<AppTimer>& connectWatchdog() const { return _connectWatchdog; }
  const QMetaObject::Connection& statusSubscription() const { return _statusSubscription; }

  void setStatus(VpnStatus status) { _status = status; }
  // Listens to the host's status stream until dispose.
  void subscribe(QObject* context);
  void dispose();

  // The status listener: every event of the host's status stream, one notification each.
  void _onStatusEvent(VpnStatus next);

  QCoro::Task<void> _refreshDataTransport();
  void _startTransportPolling();
  void _stopTransportPolling();
  void _armConnectWatchdog();
  void _cancelConnectWatchdog();
  // The first of connected, error and disconnected the host reports within 90 s, else error; an
  // error at once when stopped() turns true.
  QCoro::Task<VpnStatus> _waitForTerminalStatus(std::function<bool()> stopped);
  // The host's disconnect, waited for at most ms; its failure is ignored.
  QCoro::Task<void> _disconnectWithin(int ms);
  // The app took the tunnel down itself: no transport poll, transport or time connected, and
  // what a down tunnel stops.
  void tunnelTakenDown();
  // Counts a down tunnel: a transport answer asked before it is dropped.
  void tunnelDown();

  // A "connected" report is kept out from now, until releaseConnectedAfter's time passes or a
  // disconnected event arrives.
  void holdOffConnected() { _disconnectRequested = true; }
  void releaseConnectedAfter(int ms);

  // The window in which the screens may not start a disconnect.
  void armUiDisconnectGuard(int ms);
  bool isUiDisconnectGuarded();

 private:
  friend struct AppControllerTestAccess;

  Scheduler& _scheduler;
  VpnService& _vpn;
  const Nodes& _nodes;
  Logs& _logs;
  Hooks _hooks;
  QMetaObject::Connection _statusSubscription;
  VpnStatus _status = VpnStatus::disconnected;
  std::optional<QString> _dataTransport;
  std::optional<QDateTime> _connectedAt;
  std::unique_ptr<AppTimer> _transportPollTimer;
  std::unique_ptr<AppTimer> _connectWatchdog;
  bool _disconnectRequested = false;
  std::unique_ptr<AppTimer> _disconnectRequestedTimer;
  // Down tunnels so far: a transport answer from before the last one is dropped.
  int _disconnects = 0;
  std::optional<QDateTime> _uiDisconnectGuardUntil;
};
