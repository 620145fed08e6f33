/*
 * Changes the session's values in the groups in which they arrive: account, sign-in answer,
 * service information, network configuration and node. Nothing here notifies or stores; that is
 * left to the caller.
 */
#include "app/core/state/session.h"

void Session::setAccount(QString portalUrl, QString username) {
  _portalUrl = std::move(portalUrl);
  _username = std::move(username);
}

void Session::setPassword(QString password) { _password = std::move(password); }

void Session::takeOver(const LoginSession& session, QString apiBase) {
  _apiBase = std::move(apiBase);
  _accessToken = session.accessToken;
  _sessionId = session.sessionId;
  _zuInfo = session.zuInfo;
  _userConfig = session.userConfig;
}

void Session::refreshZuInfo(ZuInfo info, QString domain) {
  _zuInfo = std::move(info);
  _portalUrl = std::move(domain);
}

void Session::setNetworkConfig(std::optional<NetworkConfig> config) {
  _networkConfig = std::move(config);
}

void Session::adoptRouteTableUrl(const QString& url) {
  // Fills a gap only: a route table address the service information already names is kept.
  if (url.isEmpty() || !_zuInfo || !_zuInfo->routeTableUrl.value_or(QString()).isEmpty()) return;
  _zuInfo->routeTableUrl = url;
}

void Session::setRoutes(QStringList routes) {
  if (!_networkConfig) _networkConfig = NetworkConfig{};
  _networkConfig->routes = std::move(routes);
}

void Session::selectNode(std::optional<ZuNode> node) { _selectedNode = std::move(node); }

void Session::autoSelectNode(const ZuNode& node) {
  _selectedNode = node;
  _autoSelectedNodeId = node.id;
}

void Session::clearNodeChoice() {
  _selectedNode.reset();
  _networkConfig.reset();
}

void Session::clear() { putBack(Session()); }

void Session::putBack(const Session& held) {
  // The assignment copies every member, the number included, so the current number is saved first.
  // With 5 current and a held copy numbered 3, it stays 5.
  const int number = _number;
  *this = held;
  _number = number;
}
