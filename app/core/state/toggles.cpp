/*
 * Holds four switches in memory and mirrors them to the preferences store. load() fills them,
 * set() changes only the memory, and store() writes whatever the memory holds at that moment, so
 * it belongs after set(). Store errors are logged and not passed on.
 */
#include "app/core/state/toggles.h"

#include "app/core/services/preferences_store.h"
#include "app/core/utils/dev_log.h"

namespace {

// Renaming a key loses the user's stored choice: the next load falls back to the default.
const char kSplitRouting[] = "split_routing_enabled";
const char kExternalControl[] = "external_control_enabled";
const char kMinimizeToTray[] = "minimize_to_tray_on_connect";
const char kAutoConnect[] = "auto_connect_on_launch";

QString ErrorText(const std::exception& e) { return QString::fromUtf8(e.what()); }

struct Stored {
  const char* key;
  const char* failurePrefix;
};

// A new toggle needs its own case here and in _field; without one it would share autoConnect's key
// and value.
Stored StoredAs(Toggles::Toggle toggle) {
  switch (toggle) {
    case Toggles::Toggle::splitRouting:
      return {kSplitRouting, "saveSplitToggle failed: "};
    case Toggles::Toggle::externalControl:
      return {kExternalControl, "saveExternalControl failed: "};
    case Toggles::Toggle::minimizeToTray:
      return {kMinimizeToTray, "saveMinimizeToTrayOnConnect failed: "};
    case Toggles::Toggle::autoConnect:
      break;
  }
  return {kAutoConnect, "saveAutoConnectOnLaunch failed: "};
}

}  // namespace

Toggles::Toggles(std::shared_ptr<PreferencesStore> preferences)
    : _preferences(std::move(preferences)) {}

bool Toggles::load() {
  bool split = true, external = false, minimize = false, autoConnect = false;
  try {
    PreferencesStore& prefs = *_preferences;
    // Split routing is the one toggle that is on when nothing is stored.
    split = prefs.getBool(kSplitRouting).value_or(true);
    external = prefs.getBool(kExternalControl).value_or(false);
    minimize = prefs.getBool(kMinimizeToTray).value_or(false);
    autoConnect = prefs.getBool(kAutoConnect).value_or(false);
  } catch (const std::exception& e) {
    DevLog("AppController", "loadToggles failed: " + ErrorText(e));
    return false;
  }
  // Assigned only after all four reads succeeded, so a throw at the third leaves no half-loaded
  // mix.
  _splitRoutingEnabled = split;
  _externalControlEnabled = external;
  _minimizeToTrayOnConnect = minimize;
  _autoConnectOnLaunch = autoConnect;
  return true;
}

bool& Toggles::_field(Toggle toggle) {
  switch (toggle) {
    case Toggle::splitRouting:
      return _splitRoutingEnabled;
    case Toggle::externalControl:
      return _externalControlEnabled;
    case Toggle::minimizeToTray:
      return _minimizeToTrayOnConnect;
    case Toggle::autoConnect:
      break;
  }
  return _autoConnectOnLaunch;
}

// Setting the value it already has returns false.
bool Toggles::set(Toggle toggle, bool value) {
  bool& field = _field(toggle);
  const bool changed = field != value;
  field = value;
  return changed;
}

void Toggles::store(Toggle toggle) {
  const Stored stored = StoredAs(toggle);
  try {
    _preferences->setBool(stored.key, _field(toggle));
  } catch (const std::exception& e) {
    DevLog("AppController", stored.failurePrefix + ErrorText(e));
  }
}
