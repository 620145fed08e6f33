// Node choice: the nodes on offer, keeping a valid selection when they change, and the node of
// the last connect remembered per service and user.
#include <QPointer>

#include "app/core/state/app_controller.h"
#include "app/core/utils/dev_log.h"
#include "app/core/utils/next_turn.h"

namespace {

// The entry marked active, unless a sign-in to another service or user is under way: the
// entry still marked then is the earlier one, and its memory is not this session's.
std::optional<ServiceEntry> SessionService(const AppController& c) {
  std::optional<ServiceEntry> active = c.activeService();
  if (active && !c.portalUrl().isEmpty() && !c.username().isEmpty() &&
      (!SavedServices::_sameServiceUrl(active->zuUrl, c.portalUrl()) ||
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
    _nodes.forgetStale(*key, stale);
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
    explicit Running(AppController* c) : controller(c) { c->_nodes.restoreStarted(); }
    ~Running() {
      if (controller) controller->_nodes.restoreEnded();
    }
  } running(this);
  const std::optional<ServiceEntry> active = SessionService(*this);
  // As a store read would: the caller's synchronous choice is in place before this goes on.
  co_await NextTurn{};
  if (!_alive(self)) co_return;
  try {
    const std::optional<ZuNode>& selected = _session.selectedNode();
    const bool userPicked = selected && selected->id != _session.autoSelectedNodeId();
    const std::optional<ZuNode> match =
        _nodes.recall(*key, active ? active->id : QString(), userPicked, availableNodes());
    if (!match) co_return;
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
    _nodes.remember(*key, node);
  } catch (const std::exception& e) {
    DevLog("AppController", "remember last node failed: " + QString::fromUtf8(e.what()));
  }
}

std::optional<QString> AppController::_lastNodeMapEntryKey() const {
  const std::optional<ServiceEntry> active = SessionService(*this);
  const QString portal = Nodes::_normalizePortalUrl(
      active && !active->zuUrl.isEmpty() ? active->zuUrl : _session.portalUrl());
  const QString user =
      active && !active->username.isEmpty() ? active->username : _session.username();
  if (portal.isEmpty() || user.isEmpty()) return std::nullopt;
  return portal + '|' + user;
}
