// What follows the host's state: the status listener, the transport poll, disconnect, the UI
// disconnect guard and the connect-after-elevation hand-off.
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include "app/core/services/vpn_service.h"
#include "app/core/services/preferences_store.h"
#include "app/core/state/app_controller.h"
#include "app/core/utils/dev_log.h"
#include "app/core/utils/private_file.h"
#include "app/core/utils/with_limit.h"
#include "platform/paths/paths.h"

namespace {

// Handed to WithLimit for the native disconnect. Its outcome is not read, so disconnect() ends in
// disconnected whether the host finished or the limit ran out.
constexpr int kDisconnectMs = 2000;
constexpr int kDisconnectRequestedMs = 2000;
// The first reading does not wait for this interval: _startTransportPolling takes one at once.
constexpr int kTransportPollMs = 800;

QString ErrorText(const std::exception& e) { return QString::fromUtf8(e.what()); }

bool Settling(VpnStatus s) {
  return s == VpnStatus::connecting || s == VpnStatus::disconnecting;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Status listener

void AppController::_onStatusEvent(VpnStatus next) {
  if (_disposed) return;
  // A connected event already on its way when the user disconnects would bring the connected state
  // back, so it is dropped while the flag is up. The other states still pass.
  if (_disconnectRequested && next == VpnStatus::connected) return;
  _status = next;
  // The time of the first connected event is kept: a second one finds _connectedAt set and leaves
  // it, so the duration does not restart. A move to any other status clears it.
  if (next != VpnStatus::connected) _connectedAt.reset();
  else if (!_connectedAt) _connectedAt = _scheduler.now();
  if (Settling(next)) _armConnectWatchdog();
  else _cancelConnectWatchdog();
  // _status, _connectedAt and the watchdog are settled before this point, so the handlers called
  // below already see the new state.
  switch (next) {
    case VpnStatus::connected:
      _onConnected();
      _startTransportPolling();
      break;
    case VpnStatus::disconnected:
      // The host has confirmed the end. Lowering the flag here lets the next connect report
      // connected without waiting for the timer that disconnect() starts.
      _disconnectRequested = false;
      _stopTransportPolling();
      _dataTransport.reset();
      _onDisconnected();
      _handlePossibleSessionPreempt();
      break;
    case VpnStatus::disconnecting:
      _stopTransportPolling();
      _dataTransport.reset();
      break;
    case VpnStatus::error:
      // Unlike the two cases above, the last known transport stays in place; only the poll ends.
      _stopTransportPolling();
      break;
    case VpnStatus::connecting:
      break;
  }
  _notify();
}

// ---------------------------------------------------------------------------------------------
// Transport

QCoro::Task<void> AppController::_refreshDataTransport() {
  // The controller can be destroyed while this coroutine is suspended, so each resumption asks
  // _alive(self) before it touches a member.
  QPointer<AppController> self(this);
  if (_status != VpnStatus::connected && _status != VpnStatus::connecting) co_return;
  // Status alone cannot tell a tunnel that dropped and came back during the wait. If the count
  // goes from 3 to 4 meanwhile, the answer belongs to the old tunnel and is discarded even though
  // the status reads connected again.
  const int disconnects = _disconnects;
  _appendAppDebug("refreshDataTransport begin");
  try {
    const std::optional<QString> got = co_await _vpn.getDataTransport();
    if (!_alive(self)) co_return;
    // An answer about a tunnel that has gone since: a disconnected client shows no transport.
    if (_disconnects != disconnects ||
        (_status != VpnStatus::connected && _status != VpnStatus::connecting))
      co_return;
    _appendAppDebug("refreshDataTransport got=" + got.value_or(QStringLiteral("null")));
    std::optional<QString> value;
    // Only these two exact lower-case words count; "TCP" or an empty string leaves the value
    // unset.
    if (got && (*got == "tcp" || *got == "udp")) value = got;
    // WireGuard runs over UDP, so the selected protocol fills in when the host gives no usable
    // answer. A usable answer takes precedence over it.
    if (!value && _nodes.selectedProtocol() == VpnProtocol::wireguard)
      value = QStringLiteral("udp");
    // Without this comparison the poll would notify the listeners on every tick.
    if (value != _dataTransport) {
      _dataTransport = value;
      _notify();
    }
  } catch (const std::exception& e) {
    if (!_alive(self)) co_return;
    DevLog("AppController", "refreshDataTransport failed: " + ErrorText(e));
  }
}

// Assigning the new timer replaces an earlier one, so a repeated connected event does not leave
// two polls running.
void AppController::_startTransportPolling() {
  if (_disposed) return;
  _appendAppDebug("startTransportPolling");
  _transportPollTimer = _scheduler.createTimer();
  _refreshDataTransport();
  _transportPollTimer->start(kTransportPollMs, false, [this] { _refreshDataTransport(); });
}

// This stops further ticks but not a request already awaited; the checks in _refreshDataTransport
// discard that answer if the tunnel has gone.
void AppController::_stopTransportPolling() { _transportPollTimer.reset(); }

// ---------------------------------------------------------------------------------------------
// Disconnect

QCoro::Task<void> AppController::disconnect() {
  QPointer<AppController> self(this);
  DevLog("AppController", "disconnect() called");
  // Being busy while disconnected still needs the full path, since a connect run may have to be
  // stopped.
  if (_status == VpnStatus::disconnected && !_isBusy) co_return;
  // Raised before the status changes and before the first await, so _onStatusEvent ignores a
  // connected event that arrives while the host is closing.
  _disconnectRequested = true;
  _stopConnectRun(ConnectStop::disconnect);
  const QString before = toText(_status);
  _status = VpnStatus::disconnecting;
  const bool wasBusy = _isBusy;
  _takeBusy();
  _appendSessionLog(QStringLiteral("开始断开连接"));
  _appendAppDebug("disconnect start status=" + before + " busy=" + (wasBusy ? "true" : "false") +
                  "\nstack=(not available)");
  _notify();
  // Listeners run inside _notify() and may have destroyed the controller.
  if (!_alive(self)) co_return;
  try {
    QCoro::Task<void> native = _vpn.disconnect();
    QCoro::Task<LimitOutcome> limited = WithLimit(_scheduler, std::move(native), kDisconnectMs, nullptr);
    co_await std::move(limited);
  } catch (const std::exception& e) {
    if (!_alive(self)) co_return;
    DevLog("AppController", "disconnect() error (ignored): " + ErrorText(e));
    _appendSessionLog(QStringLiteral("断开过程异常（已忽略）: ") + ErrorText(e));
  }
  if (!_alive(self)) co_return;
  // Set without waiting for the host's event: an error or a timeout above also ends here, so the
  // user is not left in disconnecting.
  _status = VpnStatus::disconnected;
  _isBusy = false;
  _onDisconnected();
  _appendSessionLog(QStringLiteral("已断开连接"));
  _appendAppDebug("disconnect done");
  // A late connected event can still follow, so the flag stays up for another 2000 ms unless a
  // disconnected event lowers it first. A further disconnect replaces the timer and the period
  // starts again.
  _disconnectRequestedTimer = _scheduler.createTimer();
  _disconnectRequestedTimer->start(kDisconnectRequestedMs, true,
                                   [this] { _disconnectRequested = false; });
  _notify();
}

// ---------------------------------------------------------------------------------------------
// UI disconnect guard

void AppController::armUiDisconnectGuard(int ms) {
  // An absolute deadline, overwritten by each call: arming 3000 ms and then 500 ms leaves the
  // guard ending after the 500.
  _uiDisconnectGuardUntil = _scheduler.now().addMSecs(ms);
  _appendAppDebug("armUiDisconnectGuard until=" + _uiDisconnectGuardUntil->toString(Qt::ISODateWithMs) +
                  " (" + QString::number(ms) + "ms)");
}

bool AppController::isUiDisconnectGuarded() {
  if (!_uiDisconnectGuardUntil) return false;
  // The deadline itself is already outside the guard. An expired one is cleared by the query that
  // finds it, which is why this method is not const.
  if (_scheduler.now() < *_uiDisconnectGuardUntil) return true;
  _uiDisconnectGuardUntil.reset();
  return false;
}

// ---------------------------------------------------------------------------------------------
// Connect-after-elevation hand-off

QString AppController::_connectAfterElevateFlagPath() {
  // The user's data folder, else the home folder, else beside the executable.
  QString base = QString::fromStdString(platform::paths::DataHome());
  if (base.isEmpty()) base = QString::fromStdString(platform::paths::HomeDir());
  if (!base.isEmpty()) return base + "/Tobrelquin/connect_after_elevate.flag";
  return QString::fromStdString(platform::paths::ExecutableDir()) + "/connect_after_elevate.flag";
}

// Takes the request from both places it can be left in, the flag file and the preferences, and
// removes it from each. One call clears both, so the same request is not answered twice.
QCoro::Task<bool> AppController::consumePendingConnectAfterElevate() {
  bool result = false;
  const QString path = _connectAfterElevateFlagPath();
  try {
    // Never read through a link: the body goes into the debug log.
    const QFileInfo file(path);
    // exists() follows a link and is false for a dangling one; isSymLink() catches that case so
    // the link is removed too.
    if (file.exists() || file.isSymLink()) {
      // Set before reading and deleting: the file's presence is the request, and a failure in
      // either step does not cancel it.
      result = true;
      const QString body = QString::fromUtf8(private_file::read(path, 4096).value_or(QByteArray()));
      if (!QFile::remove(path)) throw std::runtime_error("cannot delete the flag file");
      _appendAppDebug("consumePendingConnectAfterElevate FILE hit path=" + path + " body=" + body);
    } else {
      _appendAppDebug("consumePendingConnectAfterElevate FILE miss path=" + path);
    }
  } catch (const std::exception& e) {
    DevLog("AppController", "consumePendingConnectAfterElevate file: " + ErrorText(e));
    _appendAppDebug("consumePending FILE error: " + ErrorText(e));
  }
  // A separate try, so trouble with the file does not keep the preference from being checked and
  // cleared.
  try {
    if (_preferences->getBool("pending_connect_after_elevate").value_or(false)) {
      _preferences->remove("pending_connect_after_elevate");
      _appendAppDebug("consumePendingConnectAfterElevate PREFS hit");
      result = true;
    }
  } catch (const std::exception& e) {
    DevLog("AppController", "consumePendingConnectAfterElevate prefs: " + ErrorText(e));
  }
  if (result) armUiDisconnectGuard();
  co_return result;
}
