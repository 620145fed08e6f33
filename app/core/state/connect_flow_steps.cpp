// The connect flow's pure steps: which nodes are global, whether the tunnel is full, the node
// with the user's WireGuard settings and the DNS list the host is given.
#include <QRegularExpression>
#include <QUrl>

#include "app/core/state/connect_flow.h"

// The name is tried first, and the URL's path is read only when the name doesn't settle it.
bool ConnectFlow::_isGlobalNode(const ZuNode& node) {
  const QString name = node.name.toLower();
  if (name.contains(QStringLiteral("全局")) || name.contains(QStringLiteral("global"))) return true;
  const QUrl url(node.url);
  // Text that QUrl can't parse is searched whole, so such a node still gets the path test.
  const QString path = (url.isValid() ? url.path() : node.url).toLower();
  // A whole path segment must end in "-all": "/hk-all/ws" matches, "/hk-allow" doesn't.
  static const QRegularExpression kAll(QStringLiteral("(?:^|/)[^/]*-all(?:/|$)"));
  return kAll.match(path).hasMatch();
}

bool ConnectFlow::_wantFullTunnel(const ZuNode& node, bool splitRoutingEnabled) {
  if (!splitRoutingEnabled) return true;
  return _isGlobalNode(node);
}

ZuNode ConnectFlow::_buildConnectNode(const ZuNode& node, VpnProtocol protocol,
                                      const std::optional<UserConfig>& config) {
  // Without WireGuard settings from the user, the node goes on unchanged.
  if (protocol != VpnProtocol::wireguard || !config || !config->wireguard) return node;
  const WireGuardUserConfig& wg = *config->wireguard;
  ZuNode copy = node;
  // An empty user value keeps what the node already carries.
  if (!wg.privatekey.isEmpty()) copy.clientPrivateKey = wg.privatekey;
  if (!wg.ipaddress.isEmpty()) copy.clientIpAddress = wg.ipaddress;
  return copy;
}

NetworkConfig ConnectFlow::_buildEffectiveNetworkConfig(VpnProtocol, const ZuNode& node,
                                                        const NetworkConfig& config) {
  NetworkConfig effective = config;
  // The node's servers are a substitute, never merged with a configured list.
  const QStringList source = config.dnsServers.isEmpty() ? node.dnsServers : config.dnsServers;
  QStringList dns;
  for (const QString& d : source)
    if (!d.isEmpty() && !dns.contains(d)) dns.append(d);
  for (const char* fallback : {"8.8.8.8", "1.1.1.1"})
    if (!dns.contains(QString::fromLatin1(fallback))) dns.append(QString::fromLatin1(fallback));
  effective.dnsServers = dns;
  return effective;
}
