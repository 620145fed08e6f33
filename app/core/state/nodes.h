// Node choice beside the session's chosen node: the protocol picked for a node that offers
// both, and the node of the last connect, remembered per service and user in the preferences
// under "portal|user". Memory operations raise as the store does.
#pragma once

#include <QList>
#include <QString>
#include <memory>
#include <optional>

#include "app/core/models/auth_models.h"
#include "app/core/models/json_values.h"
#include "app/core/models/model_enums.h"

class PreferencesStore;

class Nodes {
 public:
  explicit Nodes(std::shared_ptr<PreferencesStore> preferences);

  VpnProtocol selectedProtocol() const { return _selectedProtocol; }
  void setSelectedProtocol(VpnProtocol protocol) { _selectedProtocol = protocol; }

  void remember(const QString& key, const ZuNode& node);
  // Forgets the node remembered under key when it is stale, the one no longer on offer.
  void forgetStale(const QString& key, const ZuNode& stale);
  // The remembered node among nodes, none when nothing is remembered or userPicked (a node the
  // user picked stays picked); a remembered node no longer on offer is forgotten. The legacy
  // entry of serviceId ("last_node_<id>") moves into the map first.
  std::optional<ZuNode> recall(const QString& key, const QString& serviceId, bool userPicked,
                               const QList<ZuNode>& nodes);

  // Restores of a remembered node still running: a launch auto-connect waits for them.
  void restoreStarted() { ++_restoresRunning; }
  void restoreEnded() { --_restoresRunning; }
  bool isRestoring() const { return _restoresRunning > 0; }

  // The memory as stored; anything unreadable is an empty map.
  static Json _loadLastNodeMap(PreferencesStore& preferences);
  // Trimmed, lower case, no trailing slash: the portal part of a memory key.
  static QString _normalizePortalUrl(const QString& text);

 private:
  std::shared_ptr<PreferencesStore> _preferences;
  VpnProtocol _selectedProtocol = VpnProtocol::auto_;
  int _restoresRunning = 0;
};
