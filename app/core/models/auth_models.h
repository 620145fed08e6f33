// The service and sign-in records: what a service's API returns at sign-in and the saved service.
// Immutable values; a holder replaces a record whole. fromJson raises JsonTypeError when a value
// has a type its rule does not allow.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "app/core/models/json_values.h"
#include "app/core/models/model_enums.h"
#include "app/core/models/timestamp.h"

// One entry point of a service.
struct ZuNode {
  qint64 id = 0;
  QString name;
  QString url;  // host name or address
  VpnProtocol protocol = VpnProtocol::auto_;
  int port = 443;
  QString serverPublicKey;
  QStringList dnsServers;
  QStringList doh;
  QString clientPrivateKey;
  QString clientIpAddress;

  static ZuNode fromJson(const Json& node);
  ZuNode copyWith(const QString& clientIpAddress, const QString& clientPrivateKey) const;
  bool operator==(const ZuNode&) const = default;
};

// Nodes of a "nodes" value: an array (objects become nodes, other elements are skipped), or
// absent/null (none); any other value fails.
QList<ZuNode> parseNodeList(const Json& object, const char* key = "nodes");

// A service's information.
struct ZuInfo {
  QString domain;  // the address it was requested for
  QString serviceName;
  QList<ZuNode> nodes;
  int heartbeatInterval = 30;  // seconds, 30..3600
  QStringList webWhitelist;
  QStringList backupDomains;
  std::optional<QString> routeTableUrl;
  std::optional<QString> customServiceUrl;
  std::optional<QString> zelmoUrl;
  std::optional<QString> serviceUrl;
  std::optional<QString> aboutDescription;
  std::optional<QString> aboutTeam;
  std::optional<QString> aboutEmail;
  std::optional<QString> aboutWebsite;

  static ZuInfo fromJson(const Json& info, const QString& domain);
  bool operator==(const ZuInfo&) const = default;
};

struct WireGuardUserConfig {
  QString privatekey;
  QString ipaddress;
  bool operator==(const WireGuardUserConfig&) const = default;
};

// Per-user settings.
struct UserConfig {
  Timestamp expiryTime;  // never invalid
  std::optional<QString> forcedRouteTableUrl;
  std::optional<WireGuardUserConfig> wireguard;

  // now: the current local time, for the default expiry a year ahead.
  static UserConfig fromJson(const Json& data, const QDateTime& now);
  // No answer: expiry a year ahead, nothing else.
  static UserConfig defaults(const QDateTime& now);
  bool operator==(const UserConfig&) const = default;
};

// The result of a sign-in.
struct LoginSession {
  QString accessToken;  // bearer token, may be empty
  QString sessionId;    // never empty
  ZuInfo zuInfo;
  UserConfig userConfig;
  bool operator==(const LoginSession&) const = default;
};

// A saved service. The password is not part of it (it lives in the secure store under the id).
struct ServiceEntry {
  QString id;
  QString zuUrl;  // as the user gave it
  QString username;
  QString serverName;
  QString apiBaseUrl;  // the base that answered at sign-in; may be empty
  std::optional<Timestamp> lastConnected;
  std::optional<Timestamp> expiryTime;
  bool isActive = false;

  struct Changes {
    std::optional<QString> username = std::nullopt;
    std::optional<QString> serverName = std::nullopt;
    std::optional<Timestamp> expiryTime = std::nullopt;
    std::optional<bool> isActive = std::nullopt;
  };

  Json toJson() const;
  // Every text key must hold a text, "isActive" a bool, the dates texts (an unparseable date reads
  // as none); absent or null gives the empty value.
  static ServiceEntry fromJson(const Json& entry);
  // id, zuUrl, apiBaseUrl and lastConnected are always kept.
  ServiceEntry copyWith(const Changes& changes) const;
  QString displayName() const;
  QString effectiveApiBase() const;
  bool operator==(const ServiceEntry&) const = default;
};
