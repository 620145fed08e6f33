// The app's view of a service's HTTP API. The token, session id and service address are passed
// on every call; an implementation keeps no session state.
#pragma once

#include <QString>
#include <QCoro/QCoroTask>
#include <optional>

#include "app/core/models/auth_models.h"
#include "app/core/models/vpn_models.h"
#include "app/core/repositories/route_table_client.h"

class BackendRepository {
 public:
  virtual ~BackendRepository() = default;

  // The API base for requests that start from now on.
  virtual void bindApiBase(QString base) = 0;
  // Service information, sign-in and user configuration, all on the base bound when it starts.
  virtual QCoro::Task<LoginSession> loginAndCreateSession(QString serviceAddress, QString password,
                                                          QString username) = 0;
  // Checks an address before sign-in on a client of its own; never raises.
  virtual QCoro::Task<std::optional<ZuInfo>> fetchZuInfo(QString base) = 0;

  // Calls that carry a session's token take `apiBase`, the base its sign-in was bound to, so a
  // later binding for another service never receives that token; none: the bound base.
  virtual QCoro::Task<ZuInfo> refreshZuInfo(QString token, QString serviceAddress,
                                            std::optional<QString> apiBase = std::nullopt) = 0;
  virtual QCoro::Task<NetworkConfig> fetchNetworkConfig(
      QString token, std::optional<QString> apiBase = std::nullopt) = 0;
  virtual QCoro::Task<HeartbeatResponse> sendHeartbeat(
      QString token, QString deviceInfo, QString sessionId,
      std::optional<QString> apiBase = std::nullopt) = 0;
  virtual QCoro::Task<std::optional<VersionInfo>> checkVersion(QString currentVersion) = 0;
  virtual QCoro::Task<void> uploadLog(QString token, QString serviceAddress, QString logText,
                                      QString username,
                                      std::optional<QString> apiBase = std::nullopt) = 0;

  // The route table: a full download, and the probe of a cached copy (route_table_client.h).
  virtual QCoro::Task<RouteTableProbeResult> downloadRouteTableWithMeta(
      QString token, RouteTableClient::Progress onProgress, QString routeUrl,
      std::optional<QString> apiBase = std::nullopt) = 0;
  virtual QCoro::Task<RouteTableProbeResult> probeRouteTable(
      QString token, QString cachedHash, QString cachedEtag, QString cachedLastModified,
      RouteTableClient::Progress onProgress, QString routeUrl,
      std::optional<QString> apiBase = std::nullopt) = 0;
};
