// BackendRepository on the shared ApiClient: builds each request, reads the service's envelope
// {"code", "msg", "data"} and turns the answers into the service records.
#pragma once

#include <QObject>

#include "app/core/api/api_client.h"
#include "app/core/repositories/backend_repository.h"
#include "app/core/repositories/route_table_client.h"
#include "app/core/utils/app_debug_log.h"
#include "app/core/utils/scheduler.h"

class HttpBackendRepository : public QObject, public BackendRepository {
 public:
  static constexpr int kProbeLimitMs = 10000;

  // appDebugLogPath: where the node diagnostics are appended (app_debug.log beside the
  // executable unless a test gives another file; empty: nowhere).
  explicit HttpBackendRepository(ApiClient& api, Scheduler& scheduler = Scheduler::system(),
                                 QString appDebugLogPath = AppDebugLog::defaultPath(),
                                 QObject* parent = nullptr);

  void bindApiBase(QString base) override;
  QCoro::Task<LoginSession> loginAndCreateSession(QString serviceAddress, QString password,
                                                  QString username) override;
  QCoro::Task<std::optional<ZuInfo>> fetchZuInfo(QString base) override;
  QCoro::Task<ZuInfo> refreshZuInfo(QString token, QString serviceAddress,
                                    std::optional<QString> apiBase = std::nullopt) override;
  QCoro::Task<NetworkConfig> fetchNetworkConfig(
      QString token, std::optional<QString> apiBase = std::nullopt) override;
  QCoro::Task<HeartbeatResponse> sendHeartbeat(
      QString token, QString deviceInfo, QString sessionId,
      std::optional<QString> apiBase = std::nullopt) override;
  QCoro::Task<std::optional<VersionInfo>> checkVersion(QString currentVersion) override;
  QCoro::Task<void> uploadLog(QString token, QString serviceAddress, QString logText,
                              QString username,
                              std::optional<QString> apiBase = std::nullopt) override;

  // The route table: a full download, and the probe of a cached copy (route_table_client.h).
  QCoro::Task<RouteTableProbeResult> downloadRouteTableWithMeta(
      QString token, RouteTableClient::Progress onProgress, QString routeUrl,
      std::optional<QString> apiBase = std::nullopt) override;
  QCoro::Task<RouteTableProbeResult> probeRouteTable(QString token, QString cachedHash,
                                                     QString cachedEtag, QString cachedLastModified,
                                                     RouteTableClient::Progress onProgress,
                                                     QString routeUrl,
                                                     std::optional<QString> apiBase = std::nullopt) override;

  // The answers that go through the node diagnostics; the stateless ones are in backend_answers.h.
  ZuInfo _parseZuInfo(const QString& serviceAddress, const Json& answer) const;
  NetworkConfig _parseNetworkConfig(const Json& answer) const;
  // The probe's reading of a body: nullopt unless it is service information with nodes, bare or
  // in a successful envelope.
  std::optional<ZuInfo> _parseProbeBody(const QString& base, const QString& body) const;

 private:
  void _logNodes(const Json& object) const;

  ApiClient& _api;
  Scheduler& _scheduler;
  AppDebugLog _appDebugLog;
  RouteTableClient _routeTables;
};
