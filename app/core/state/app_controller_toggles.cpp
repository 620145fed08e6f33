// The four persisted toggles (toggles.h): each setter notifies before it stores.
#include <QPointer>

#include "app/core/services/vpn_service.h"
#include "app/core/state/app_controller.h"
#include "app/core/utils/dev_log.h"

namespace {

QString ErrorText(const std::exception& e) { return QString::fromUtf8(e.what()); }

}  // namespace

// Listeners are notified only if the load returned true and the controller isn't disposed.
QCoro::Task<void> AppController::_loadToggles() {
  if (!_toggles.load() || _disposed) co_return;
  _notify();
}

// The new value is set and shown before it is stored, so screens don't wait for storage. A
// listener may destroy the controller during the notification, so the pointer is tested before the
// toggles are used again.
QCoro::Task<void> AppController::_setToggle(Toggles::Toggle toggle, bool value) {
  QPointer<AppController> self(this);
  _toggles.set(toggle, value);
  _notify();
  if (!self) co_return;
  _toggles.store(toggle);
}

// Follows the steps of _setToggle, then acts on a running tunnel. The default route is added only
// when the toggle really goes from on to off while connected: on to off applies it, off to off
// does not, and turning it on leaves the tunnel untouched here.
QCoro::Task<void> AppController::setSplitRoutingEnabled(bool value) {
  QPointer<AppController> self(this);
  const bool changedValue = _toggles.set(Toggles::Toggle::splitRouting, value);
  _notify();
  if (!self) co_return;
  _toggles.store(Toggles::Toggle::splitRouting);
  if (!_alive(self)) co_return;
  if (!changedValue || value || status() != VpnStatus::connected) co_return;
  DevLog("AppController", "setSplitRoutingEnabled: split OFF, adding default route");
  // The toggle is already stored at this point, so a failure to add the route is logged and the
  // setting stays off.
  try {
    co_await _vpn.applyDefaultRoute();
    if (!_alive(self)) co_return;
    DevLog("AppController", "applyDefaultRoute: OK");
  } catch (const std::exception& e) {
    if (!_alive(self)) co_return;
    DevLog("AppController", "applyDefaultRoute failed: " + ErrorText(e));
  }
}

QCoro::Task<void> AppController::setExternalControlEnabled(bool value) {
  return _setToggle(Toggles::Toggle::externalControl, value);
}

QCoro::Task<void> AppController::setMinimizeToTrayOnConnect(bool value) {
  return _setToggle(Toggles::Toggle::minimizeToTray, value);
}

QCoro::Task<void> AppController::setAutoConnectOnLaunch(bool value) {
  return _setToggle(Toggles::Toggle::autoConnect, value);
}
