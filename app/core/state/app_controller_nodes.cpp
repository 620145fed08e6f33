// Node choice: the nodes on offer, keeping a valid selection when they change, and the node of
// the last connect remembered per service and user.
#include <QPointer>

#include "app/core/models/json_parse.h"
#include "app/core/services/preferences_store.h"
#include "app/core/state/app_controller.h"
#include "app/core/utils/dev_log.h"
#include "app/core/utils/next_turn.h"

namespace {

const char kNodeMemory[] = "last_connected_node_by_service";

std::optional<qint64> IntAt(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<qint64>();
}

QString UrlAt(const Json& object) {
  auto it = object.find("url");
  if (it == object.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

void WriteMemory(PreferencesStore& prefs, const Json& memory) {
  prefs.setString(kNodeMemory, QString::fromStdString(memory.dump()));
}

std::optional<ZuNode> Match(const QList<ZuNode>& nodes, const Json& entry) {
  const std::optional<qint64> id = IntAt(entry, "id");
  const std::optional<qint64> port = IntAt(entry, "port");
  const QString url = UrlAt(entry);
  for (const ZuNode& n : nodes)
    if ((!id || n.id == *id) && (url.isEmpty() || n.url == url) && (!port || n.port == *port))
      return n;
  if (id)
    for (const ZuNode& n : nodes)
      if (n.id == *id) return n;
  if (!url.isEmpty())
    for (const ZuNode& n : nodes)
      if (n.url == url && (!port || n.port == *port)) return n;
  return std::nullopt;
}

// The entry marked active, unless a sign-in to another service or user is under way: the
// entry still marked then is the earlier one, and its memory is not this session's.
std::optional<ServiceEntry> SessionService(const AppController& c) {
  std::optional<ServiceEntry> active = c.activeService();
  if (active && !c.portalUrl().isEmpty() && !c.username().isEmpty() &&
      (!AppController::_sameServiceUrl(active->zuUrl, c.portalUrl()) ||
       active->username != c.username()))
    return std::nullopt;
  return active;
}

}  // namespace

QList<ZuNode> AppController::availableNodes() const {
  const std::optional<NetworkConfig>& config = _session.networkConfig();
  if (config && !config->nodes.isEmpty()) return config->nodes;
  const std::optional<ZuInfo>& info = _session.zuInfo();
  if (info && !info->nodes.isEmpty()) return info->nodes;
  return {};
}

QList<VpnProtocol> AppController::availableProtocolsForNode() const {
  std::optional<ZuNode> node = _session.selectedNode();
  if (!node) {
    const QList<ZuNode> nodes = availableNodes();
    if (nodes.isEmpty()) return {};
    node = nodes.first();
  }
  if (node->protocol == VpnProtocol::auto_) return {VpnProtocol::ssl, VpnProtocol::wireguard};
  return {node->protocol};
}

void AppController::selectNode(const ZuNode& node) {
  _session.selectNode(node);
  _notify();
}

void AppController::_autoSelectSingleNode() {
  const QList<ZuNode> nodes = availableNodes();
  if (nodes.isEmpty()) return;
  if (const std::optional<ZuNode> selected = _session.selectedNode()) {
    for (const ZuNode& n : nodes) {
      if (n.id == selected->id && n.url == selected->url && n.port == selected->port) {
        _session.selectNode(n);
        return;
      }
    }
    _session.selectNode(std::nullopt);
    _removeStaleNodeEntry(*selected);  // not awaited
  }
  _session.autoSelectNode(nodes.first());
  _restoreRememberedNode();  // not awaited
}

QCoro::Task<void> AppController::_removeStaleNodeEntry(ZuNode stale) {
  QPointer<AppController> self(this);
  const std::optional<QString> key = _lastNodeMapEntryKey();
  if (!key) co_return;
  co_await NextTurn{};
  if (!_alive(self)) co_return;
  try {
    Json memory = _loadLastNodeMap(*_preferences);
    const std::string k = key->toStdString();
    auto it = memory.find(k);
    if (it == memory.end() || !it->is_object()) co_return;
    const QString url = UrlAt(*it);
    if (IntAt(*it, "id") != stale.id || url.isEmpty() || url != stale.url) co_return;
    memory.erase(k);
    WriteMemory(*_preferences, memory);
  } catch (const std::exception& e) {
    DevLog("AppController", "remove stale node failed: " + QString::fromUtf8(e.what()));
  }
}

QCoro::Task<void> AppController::_restoreRememberedNode() {
  QPointer<AppController> self(this);
  const std::optional<QString> key = _lastNodeMapEntryKey();
  if (!key) co_return;
  // Counted while it runs: a launch auto-connect waits for the node it puts back.
  struct Running {
    QPointer<AppController> controller;
    explicit Running(AppController* c) : controller(c) { ++c->_nodeRestoresRunning; }
    ~Running() {
      if (controller) --controller->_nodeRestoresRunning;
    }
  } running(this);
  const std::optional<ServiceEntry> active = SessionService(*this);
  // As a store read would: the caller's synchronous choice is in place before this goes on.
  co_await NextTurn{};
  if (!_alive(self)) co_return;
  try {
    PreferencesStore& prefs = *_preferences;
    Json memory = _loadLastNodeMap(prefs);
    const std::string k = key->toStdString();
    if (active && !active->id.isEmpty()) {
      const QString legacyKey = QStringLiteral("last_node_") + active->id;
      const std::optional<qint64> legacy = prefs.getInt(legacyKey);
      if (legacy && !memory.contains(k)) {
        memory[k] = Json{{"id", *legacy}};
        WriteMemory(prefs, memory);
        prefs.remove(legacyKey);
      }
    }
    auto it = memory.find(k);
    if (it == memory.end() || !it->is_object()) co_return;
    // A node the user picked stays picked.
    const std::optional<ZuNode>& selected = _session.selectedNode();
    if (selected && selected->id != _session.autoSelectedNodeId()) co_return;
    const QList<ZuNode> nodes = availableNodes();
    if (nodes.isEmpty()) co_return;
    const std::optional<ZuNode> match = Match(nodes, *it);
    if (!match) {
      memory.erase(k);
      WriteMemory(prefs, memory);
      co_return;
    }
    _session.autoSelectNode(*match);
    _notify();
  } catch (const std::exception& e) {
    DevLog("AppController", "restore last node failed: " + QString::fromUtf8(e.what()));
  }
}

QCoro::Task<void> AppController::_rememberLastNode(ZuNode node) {
  const std::optional<QString> key = _lastNodeMapEntryKey();
  if (!key) co_return;
  try {
    Json memory = _loadLastNodeMap(*_preferences);
    memory[key->toStdString()] = Json{{"id", node.id},
                                      {"url", node.url.toStdString()},
                                      {"port", node.port},
                                      {"name", node.name.toStdString()}};
    WriteMemory(*_preferences, memory);
  } catch (const std::exception& e) {
    DevLog("AppController", "remember last node failed: " + QString::fromUtf8(e.what()));
  }
}

Json AppController::_loadLastNodeMap(PreferencesStore& preferences) {
  const std::optional<Json> stored = preferences.getJson(kNodeMemory);
  if (!stored || !stored->is_string()) return Json::object();
  const std::string text = stored->get<std::string>();
  if (text.empty()) return Json::object();
  const Json decoded = json_parse::parse(text, false);
  return decoded.is_object() ? decoded : Json::object();
}

std::optional<QString> AppController::_lastNodeMapEntryKey() const {
  const std::optional<ServiceEntry> active = SessionService(*this);
  const QString portal = _normalizePortalUrl(active && !active->zuUrl.isEmpty()
                                                 ? active->zuUrl
                                                 : _session.portalUrl());
  const QString user =
      active && !active->username.isEmpty() ? active->username : _session.username();
  if (portal.isEmpty() || user.isEmpty()) return std::nullopt;
  return portal + '|' + user;
}

QString AppController::_normalizePortalUrl(const QString& text) {
  QString s = text.trimmed().toLower();
  if (s.endsWith('/')) s.chop(1);
  return s;
}
