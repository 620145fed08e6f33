// Route-table download and probe: as cheap as the server allows (HEAD with the cached validators,
// then a conditional GET, then a comparison of body hashes). Requests go through
// ApiClient::sendStreaming; the bearer token goes only to https addresses.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <stdexcept>

#include "app/core/api/api_client.h"
#include "app/core/utils/scheduler.h"

enum class RouteTableProbeKind { hit, refresh, miss, error };

// "RouteTableProbeKind.hit" and so on.
QString toText(RouteTableProbeKind kind);

struct RouteTableProbeResult {
  RouteTableProbeKind kind = RouteTableProbeKind::error;
  QString reason;
  std::optional<QStringList> routes;  // a body that was read and is to be used
  std::optional<QString> etag;
  std::optional<QString> lastModified;
  std::optional<QString> contentHash;  // SHA-256 of the body bytes read, lower-case hex
};

// A route-table answer with a status the operation cannot use.
class RouteTableStateError : public std::runtime_error {
 public:
  explicit RouteTableStateError(const std::string& what) : std::runtime_error(what) {}
};

class RouteTableClient : public QObject {
 public:
  using Progress = std::function<void(double)>;
  static constexpr int kHeadLimitMs = 12000;
  static constexpr int kGetLimitMs = 30000;
  // The largest table read; a larger one fails its request as a protocol error.
  static constexpr qint64 kMaxBodyBytes = 32 * 1024 * 1024;

  explicit RouteTableClient(ApiClient& client, Scheduler& scheduler = Scheduler::system(),
                            QObject* parent = nullptr);

  // GET the table: miss "full-get" with its routes, validators and hash. Raises on a failure or
  // a status outside 200..299. apiBase: the base a relative route URL is joined to (the
  // session's); none: the client's bound base.
  QCoro::Task<RouteTableProbeResult> downloadRouteTableWithMeta(
      QString accessToken, Progress onProgress, QString routeUrl,
      std::optional<QString> apiBase = std::nullopt);
  // Whether the cached table is current, and the new one when it is not. Never raises.
  QCoro::Task<RouteTableProbeResult> probeRouteTable(QString accessToken, QString cachedHash,
                                                     QString cachedEtag,
                                                     QString cachedLastModified,
                                                     Progress onProgress, QString routeUrl,
                                                     std::optional<QString> apiBase = std::nullopt);

  // The route URL when it begins with "http", else the base followed by it.
  QString _routeTableUri(const QString& routeUrl,
                         const std::optional<QString>& apiBase = std::nullopt) const;

 private:
  struct Validators {
    QString etag, lastModified;
  };
  struct Answer {
    int status = 0;
    QString etag, lastModified;
    QByteArray body;  // read only when asked for
  };

  QCoro::Task<Answer> _send(QByteArray verb, QString url, QString accessToken,
                            std::optional<Validators> conditional, bool readBody,
                            Progress onProgress);
  QCoro::Task<RouteTableProbeResult> _conditionalOrHashGet(QString url, QString accessToken,
                                                           QString cachedHash,
                                                           Validators cached,
                                                           bool hasValidators,
                                                           Progress onProgress);

  ApiClient& _client;
  Scheduler& _scheduler;
};

// The text of a failure as the probe's "probe-fail:" reason carries it.
QString routeTableFailureText(const std::exception_ptr& failure);
