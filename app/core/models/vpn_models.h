// The connection-time records a service returns: network configuration, heartbeat answer,
// available update. fromJson raises JsonTypeError when a value has a type its rule does not allow.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "app/core/models/auth_models.h"
#include "app/core/models/json_values.h"
#include "app/core/models/model_enums.h"

struct NetworkConfig {
  QStringList dnsServers;
  QStringList routes;  // only when "routes" is an array
  QList<ZuNode> nodes;
  std::optional<int> mtu;
  std::optional<QString> routeTableUrl;  // "routes" as a text beginning with "http"

  static NetworkConfig fromJson(const Json& data);
  bool operator==(const NetworkConfig&) const = default;
};

// One notification received with a heartbeat.
struct PushMessage {
  QString id;  // a new UUID when the service sends none
  QString text;
  std::optional<QString> url;  // only when not empty
  bool carryCredentials = false;

  static PushMessage fromJson(const Json& notification);
  bool operator==(const PushMessage&) const = default;
};

struct HeartbeatResponse {
  HeartbeatReturnType type = HeartbeatReturnType::confirm;
  std::optional<PushMessage> message;  // notification only

  // data: the answer, or its envelope's data. A "notification" that is not an object fails.
  static HeartbeatResponse fromJson(const Json& data);
};

// An available update.
struct VersionInfo {
  QString latestVersion;  // never empty
  QString downloadUrl;
  bool isRequired = false;
  std::optional<QString> description;

  // data: the answer, or its envelope's data, after the envelope has been applied. nullopt when
  // there is no newer version (no "latest_version", or the same text as currentVersion).
  static std::optional<VersionInfo> fromJson(const Json& data, const QString& currentVersion);
  bool operator==(const VersionInfo&) const = default;
};
