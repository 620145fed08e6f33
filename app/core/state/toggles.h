// The four persisted toggles: read once at start; a change is set first and stored after, so the
// controller can notify in between as it always has. Values only: what a change means for a
// tunnel is the controller's.
#pragma once

#include <QString>
#include <memory>

class PreferencesStore;

class Toggles {
 public:
  enum class Toggle { splitRouting, externalControl, minimizeToTray, autoConnect };

  explicit Toggles(std::shared_ptr<PreferencesStore> preferences);

  // The stored values, the defaults for those not stored. False when the store could not be
  // read: the values stay as they were.
  bool load();

  // Sets one value; true when it changed.
  bool set(Toggle toggle, bool value);
  // Stores its value; a failure only costs the value at the next start.
  void store(Toggle toggle);

  bool splitRoutingEnabled() const { return _splitRoutingEnabled; }
  bool externalControlEnabled() const { return _externalControlEnabled; }
  bool minimizeToTrayOnConnect() const { return _minimizeToTrayOnConnect; }
  bool autoConnectOnLaunch() const { return _autoConnectOnLaunch; }

 private:
  bool& _field(Toggle toggle);

  std::shared_ptr<PreferencesStore> _preferences;
  bool _splitRoutingEnabled = true;
  bool _externalControlEnabled = false;
  bool _minimizeToTrayOnConnect = false;
  bool _autoConnectOnLaunch = false;
};
