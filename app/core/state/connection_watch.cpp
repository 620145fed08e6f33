/*
 * Turns the host's status events into the state the app shows, and starts or stops the timers that
 * depend on it. Each accepted event sets the status, then the connected time and the watchdog,
 * then the transport poll and the owner's hooks, and ends in one notification. Separately, a
 * connect can poll the host for its outcome, and a disconnect can be awaited for a limited time.
 * Timers and coroutines come back later, so they check that the owner is alive and that the tunnel
 * they asked about is still the same one.
 */
#include "app/core/state/connection_watch.h"

#include "app/core/models/model_enums.h"
#include "app/core/services/vpn_service.h"
#include "app/core/state/logs.h"
#include "app/core/state/nodes.h"
#include "app/core/utils/dev_log.h"
#include "app/core/utils/with_limit.h"

namespace {

// The wait for an outcome (90 s) is shorter than the watchdog (120 s), so a wait begun as the
// watchdog is armed normally ends first.
constexpr int kTerminalWaitMs = 90000;
constexpr int kTerminalPauseMs = 200;
constexpr int kStatusQueryMs = 2000;
constexpr int kWatchdogMs = 120000;
constexpr int kTransportPollMs = 800;

QString ErrorText(const std::exception& e) { return QString::fromUtf8(e.what()); }

}  // namespace

ConnectionWatch::ConnectionWatch(Scheduler& scheduler, VpnService& vpn, const Nodes& nodes,
                                 Logs& logs, Hooks hooks)
    : _scheduler(scheduler), _vpn(vpn), _nodes(nodes), _logs(logs), _hooks(std::move(hooks)) {}

// The lambda captures this, so the watch must outlive the subscription, which ends at dispose or
// when context is destroyed.
void ConnectionWatch::subscribe(QObject* context) {
  _statusSubscription = QObject::connect(&_vpn, &VpnService::statusStream, context,
                                         [this](VpnStatus next) { _onStatusEvent(next); });
}

// The timers' callbacks use this object, so they go together with the subscription.
void ConnectionWatch::dispose() {
  _transportPollTimer.reset();
  _connectWatchdog.reset();
  _disconnectRequestedTimer.reset();
  QObject::disconnect(_statusSubscription);
}

// ---------------------------------------------------------------------------------------------
// Status listener

void ConnectionWatch::_onStatusEvent(VpnStatus next) {
  if (!_hooks.alive()) return;
  // A late "connected" is dropped whole: status, timers and hooks stay as they are and nobody is
  // notified.
  if (_disconnectRequested && next == VpnStatus::connected) return;
  _status = next;
  // A repeated "connected" keeps the first time, so the shown duration doesn't restart.
  if (next != VpnStatus::connected) _connectedAt.reset();
  else if (!_connectedAt) _connectedAt = _scheduler.now();
  // Each settling event starts the 120 s afresh; any settled status ends the watch.
  if (isSettling(next)) _armConnectWatchdog();
  else _cancelConnectWatchdog();
  switch (next) {
    case VpnStatus::connected:
      _hooks.connected();
      _startTransportPolling();
      break;
    case VpnStatus::disconnected:
      // The disconnect has taken effect, so a "connected" after this belongs to a new tunnel and
      // must pass.
      _disconnectRequested = false;
      _stopTransportPolling();
      _dataTransport.reset();
      // Counted before the owner hears of the event, so answers still under way are already
      // outdated.
      tunnelDown();
      _hooks.disconnectedEvent();
      break;
    case VpnStatus::disconnecting:
      _stopTransportPolling();
      _dataTransport.reset();
      break;
    case VpnStatus::error:
      _stopTransportPolling();
      break;
    case VpnStatus::connecting:
      break;
  }
  _hooks.notify();
}

void ConnectionWatch::tunnelDown() {
  ++_disconnects;
  _hooks.down();
}

// Does the clean-up of a disconnected event without waiting for one; the status itself is left to
// the caller.
void ConnectionWatch::tunnelTakenDown() {
  _stopTransportPolling();
  tunnelDown();
  _dataTransport.reset();
  _connectedAt.reset();
}

void ConnectionWatch::releaseConnectedAfter(int ms) {
  // A new timer replaces the previous one, so a second call restarts the period.
  _disconnectRequestedTimer = _scheduler.createTimer();
  _disconnectRequestedTimer->start(ms, true, [this] { _disconnectRequested = false; });
}

// ---------------------------------------------------------------------------------------------
// Transport

QCoro::Task<void> ConnectionWatch::_refreshDataTransport() {
  if (_status != VpnStatus::connected && _status != VpnStatus::connecting) co_return;
  // A copy held by the coroutine, because after the await this object may be gone and _hooks with
  // it.
  const std::function<bool()> alive = _hooks.alive;
  // The status alone can't reveal a reconnect: if the tunnel drops and comes back during the
  // await, it reads connected again, but the count has moved from, say, 3 to 4 and the old answer
  // is dropped.
  const int disconnects = _disconnects;
  _logs.appendAppDebug("refreshDataTransport begin");
  try {
    const std::optional<QString> got = co_await _vpn.getDataTransport();
    if (!alive()) co_return;
    // An answer about a tunnel that has gone since: a disconnected client shows no transport.
    if (_disconnects != disconnects ||
        (_status != VpnStatus::connected && _status != VpnStatus::connecting))
      co_return;
    _logs.appendAppDebug("refreshDataTransport got=" + got.value_or(QStringLiteral("null")));
    std::optional<QString> value;
    // Any other answer counts as unknown; WireGuard then shows "udp", since it runs over UDP, and
    // other protocols show none.
    if (got && (*got == "tcp" || *got == "udp")) value = got;
    if (!value && _nodes.selectedProtocol() == VpnProtocol::wireguard)
      value = QStringLiteral("udp");
    // The poll runs every 800 ms, so listeners are told only of a change.
    if (value != _dataTransport) {
      _dataTransport = value;
      _hooks.notify();
    }
  } catch (const std::exception& e) {
    if (!alive()) co_return;
    DevLog("AppController", "refreshDataTransport failed: " + ErrorText(e));
  }
}

void ConnectionWatch::_startTransportPolling() {
  if (!_hooks.alive()) return;
  _logs.appendAppDebug("startTransportPolling");
  _transportPollTimer = _scheduler.createTimer();
  // Asked once right away, so the transport needn't wait for the first 800 ms tick.
  _refreshDataTransport();
  _transportPollTimer->start(kTransportPollMs, false, [this] { _refreshDataTransport(); });
}

void ConnectionWatch::_stopTransportPolling() { _transportPollTimer.reset(); }

// ---------------------------------------------------------------------------------------------
// Watchdog and the connect's outcome

void ConnectionWatch::_armConnectWatchdog() {
  if (!_hooks.alive()) return;
  _connectWatchdog = _scheduler.createTimer();
  _connectWatchdog->start(kWatchdogMs, true, [this] { _hooks.watchdog(); });
}

void ConnectionWatch::_cancelConnectWatchdog() { _connectWatchdog.reset(); }

QCoro::Task<VpnStatus> ConnectionWatch::_waitForTerminalStatus(std::function<bool()> stopped) {
  const std::function<bool()> alive = _hooks.alive;
  const qint64 start = _scheduler.monotonicMs();
  // Monotonic time keeps a change of the system clock from stretching or cutting the wait. The
  // limit is tested only between rounds, so a slow last query can overrun it.
  while (_scheduler.monotonicMs() - start < kTerminalWaitMs) {
    VpnStatus seen = VpnStatus::connecting;
    const qint64 asked = _scheduler.monotonicMs();
    try {
      seen = co_await _vpn.getStatus();
      // The channel client reads a query that ran out of time as disconnected; here that would
      // end a tunnel that is still coming up, so a late answer counts as still connecting.
      if (seen == VpnStatus::disconnected && _scheduler.monotonicMs() - asked >= kStatusQueryMs)
        seen = VpnStatus::connecting;
    } catch (const std::exception& e) {
      DevLog("AppController", "terminal wait: getStatus failed: " + ErrorText(e));
      seen = VpnStatus::connecting;
    }
    // Error stands for a host error, a stop, a time-out and a vanished owner alike, so the caller
    // must tell them apart itself.
    if (!alive()) co_return VpnStatus::error;
    // Tested before stopped(), so an outcome that arrives together with a stop is still returned.
    if (seen == VpnStatus::connected || seen == VpnStatus::error ||
        seen == VpnStatus::disconnected)
      co_return seen;
    if (stopped()) co_return VpnStatus::error;
    co_await _scheduler.delay(kTerminalPauseMs);
    if (!alive()) co_return VpnStatus::error;
    // Asked again because a stop may have come during the pause; this saves another query to the
    // host.
    if (stopped()) co_return VpnStatus::error;
  }
  co_return VpnStatus::error;
}

QCoro::Task<void> ConnectionWatch::_disconnectWithin(int ms) {
  try {
    QCoro::Task<void> native = _vpn.disconnect();
    QCoro::Task<LimitOutcome> limited = WithLimit(_scheduler, std::move(native), ms, nullptr);
    // The outcome is discarded: the caller can't tell a finished disconnect from one that ran out
    // of time.
    co_await std::move(limited);
  } catch (const std::exception& e) {
    DevLog("AppController", "disconnect failed (ignored): " + ErrorText(e));
  }
}

// ---------------------------------------------------------------------------------------------
// UI disconnect guard

void ConnectionWatch::armUiDisconnectGuard(int ms) {
  // Arming again replaces the end rather than adding to it.
  _uiDisconnectGuardUntil = _scheduler.now().addMSecs(ms);
  _logs.appendAppDebug("armUiDisconnectGuard until=" +
                       _uiDisconnectGuardUntil->toString(Qt::ISODateWithMs) + " (" +
                       QString::number(ms) + "ms)");
}

bool ConnectionWatch::isUiDisconnectGuarded() {
  if (!_uiDisconnectGuardUntil) return false;
  // The end is exclusive: with 15000 ms, the guard holds at 14999 ms and is cleared by the first
  // query at 15000 ms or later.
  if (_scheduler.now() < *_uiDisconnectGuardUntil) return true;
  _uiDisconnectGuardUntil.reset();
  return false;
}
