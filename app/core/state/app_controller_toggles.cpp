// The four persisted toggles: loaded once at start, each setter notifying before it stores.
#include <QPointer>

#include "app/core/services/vpn_service.h"
#include "app/core/services/preferences_store.h"
#include "app/core/state/app_controller.h"
#include "app/core/utils/dev_log.h"

namespace {

const char kSplitRouting[] = "split_routing_enabled";
const char kExternalControl[] = "external_control_enabled";
const char kMinimizeToTray[] = "minimize_to_tray_on_connect";
const char kAutoConnect[] = "auto_connect_on_launch";

QString ErrorText(const std::exception& e) { return QString::fromUtf8(e.what()); }

}  // namespace

QCoro::Task<void> AppController::_loadToggles() {
  bool split = true, external = false, minimize = false, autoConnect = false;
  try {
    PreferencesStore& prefs = *_preferences;
    split = prefs.getBool(kSplitRouting).value_or(true);
    external = prefs.getBool(kExternalControl).value_or(false);
    minimize = prefs.getBool(kMinimizeToTray).value_or(false);
    autoConnect = prefs.getBool(kAutoConnect).value_or(false);
  } catch (const std::exception& e) {
    DevLog("AppController", "loadToggles failed: " + ErrorText(e));
    co_return;
  }
  if (_disposed) co_return;
  _splitRoutingEnabled = split;
  _externalControlEnabled = external;
  _minimizeToTrayOnConnect = minimize;
  _autoConnectOnLaunch = autoConnect;
  _notify();
}

// Stores one toggle; a failure only costs the value at the next start.
QCoro::Task<void> AppController::_saveToggle(QString key, bool value, QString failurePrefix) {
  try {
    _preferences->setBool(key, value);
  } catch (const std::exception& e) {
    DevLog("AppController", failurePrefix + ErrorText(e));
  }
  co_return;
}

QCoro::Task<void> AppController::setSplitRoutingEnabled(bool value) {
  QPointer<AppController> self(this);
  const bool changedValue = value != _splitRoutingEnabled;
  _splitRoutingEnabled = value;
  _notify();
  if (!self) co_return;
  const QString key = kSplitRouting, prefix = "saveSplitToggle failed: ";
  co_await _saveToggle(key, value, prefix);
  if (!_alive(self)) co_return;
  if (!changedValue || value || _status != VpnStatus::connected) co_return;
  DevLog("AppController", "setSplitRoutingEnabled: split OFF, adding default route");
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
  QPointer<AppController> self(this);
  _externalControlEnabled = value;
  _notify();
  if (!self) co_return;
  const QString key = kExternalControl, prefix = "saveExternalControl failed: ";
  co_await _saveToggle(key, value, prefix);
}

QCoro::Task<void> AppController::setMinimizeToTrayOnConnect(bool value) {
  QPointer<AppController> self(this);
  _minimizeToTrayOnConnect = value;
  _notify();
  if (!self) co_return;
  const QString key = kMinimizeToTray, prefix = "saveMinimizeToTrayOnConnect failed: ";
  co_await _saveToggle(key, value, prefix);
}

QCoro::Task<void> AppController::setAutoConnectOnLaunch(bool value) {
  QPointer<AppController> self(this);
  _autoConnectOnLaunch = value;
  _notify();
  if (!self) co_return;
  const QString key = kAutoConnect, prefix = "saveAutoConnectOnLaunch failed: ";
  co_await _saveToggle(key, value, prefix);
}
