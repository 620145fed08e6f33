// The connect flow's route table: the cached copy probed, or the table downloaded and cached.
#include <QPointer>

#include "app/core/repositories/backend_repository.h"
#include "app/core/services/route_table_cache.h"
#include "app/core/state/app_controller.h"
#include "app/core/state/connect_run.h"
#include "app/core/utils/dev_log.h"

namespace {

QString ErrorText(const std::exception& e) { return QString::fromUtf8(e.what()); }

}  // namespace

// Picks the key that keeps one service's cached routes apart from another's: the active service's
// trimmed id, else portal and user joined by a bar, else a fixed word. With no active service,
// portal "p" and an empty user give "p|".
QString AppController::_routeCacheServiceKey() const {
  if (const auto active = activeService()) {
    const QString id = active->id.trimmed();
    if (!id.isEmpty()) return id;
  }
  const QString portal = _session.portalUrl().trimmed(), user = _session.username().trimmed();
  if (!portal.isEmpty() || !user.isEmpty()) return portal + "|" + user;
  return QStringLiteral("unknown");
}

// With a usable cached entry the backend is only probed, using the entry's hash and validators;
// without one the table is downloaded in full. Either way the routes end up in the session, and a
// failure is logged without being passed on, so the awaiting connect can continue.
QCoro::Task<void> AppController::_updateRouteTable(std::shared_ptr<ConnectRun> run,
                                                   QString routeUrl) {
  QPointer<AppController> self(this);
  // Tested after each await: once the controller is gone or the run has been stopped, a late
  // answer must not touch the session or the cache.
  const auto current = [self, run] {
    return _alive(self) && self->_connectStopped(*run) == ConnectStop::none;
  };
  const QString key = run->cacheKey;
  const RouteTableCache cache(_scheduler, _routeTableCacheFolder);
  const QString token = run->token;
  const std::optional<QString> base = run->apiBase;
  // Holds the run and a guarded pointer by value, so a late progress report finds both valid and
  // is dropped if the run has stopped.
  const RouteTableClient::Progress progress = [self, run](double fraction) {
    if (!_alive(self) || self->_connectStopped(*run) != ConnectStop::none) return;
    self->_routeDownloadProgress = fraction;
    self->_notify();
  };
  // Captures the bare controller pointer, so it may be called only after current() has returned
  // true.
  const auto setRoutes = [this](const QStringList& routes) { _session.setRoutes(routes); };
  const QString tail = " service=" + key + " routeUrl=" + routeUrl;
  try {
    const std::optional<RouteTableCacheEntry> entry = cache.tryLoadEntry(routeUrl, key);
    // An entry without routes counts as no entry and leads to the full download.
    if (entry && !entry->routes.isEmpty()) {
      const QString hash = entry->contentHash.value_or(QString());
      const QString etag = entry->etag.value_or(QString());
      const QString modified = entry->lastModified.value_or(QString());
      const RouteTableProbeResult result = co_await _repository.probeRouteTable(
          token, hash, etag, modified, progress, routeUrl, base);
      if (!current()) co_return;
      // A failed probe is treated like a hit: the older cached routes are preferred to none. The
      // progress is set to complete by hand, since the routes are already here.
      if (result.kind == RouteTableProbeKind::hit || result.kind == RouteTableProbeKind::error) {
        _routeDownloadProgress = 1;
        setRoutes(entry->routes);
        const QString what = result.kind == RouteTableProbeKind::hit ? "hit" : "stale-use";
        _appendAppDebug("[ROUTE-CACHE] " + what + " reason=" + result.reason + tail +
                        " count=" + QString::number(entry->routes.size()));
      } else {
        const QStringList routes = result.routes.value_or(QStringList());
        // The session takes the answer even when it is empty, but an empty list is never saved, so
        // the cached copy survives for a later connect.
        setRoutes(routes);
        if (!routes.isEmpty())
          cache.save(result.contentHash.value_or(QString()), result.etag.value_or(QString()),
                     result.lastModified.value_or(QString()), routeUrl, routes, key);
        _appendAppDebug("[ROUTE-CACHE] refresh reason=" + result.reason + tail +
                        " count=" + QString::number(routes.size()));
      }
      _notify();
      co_return;
    }
    _appendAppDebug("[ROUTE-CACHE] miss reason=no-local" + tail);
    const RouteTableProbeResult result =
        co_await _repository.downloadRouteTableWithMeta(token, progress, routeUrl, base);
    if (!current()) co_return;
    const QStringList routes = result.routes.value_or(QStringList());
    setRoutes(routes);
    if (!routes.isEmpty()) {
      cache.save(result.contentHash.value_or(QString()), result.etag.value_or(QString()),
                 result.lastModified.value_or(QString()), routeUrl, routes, key);
      _appendAppDebug("[ROUTE-CACHE] miss reason=" + result.reason + tail +
                      " count=" + QString::number(routes.size()));
    }
  } catch (const std::exception& e) {
    // The session's routes are not reset here. If only the saving to the cache failed, the routes
    // set just before it stay in use.
    if (!current()) co_return;
    DevLog("AppController", "downloadRouteTable failed, continue without routes: " + ErrorText(e));
    _appendAppDebug("[ROUTE-CACHE] probe-fail reason=download:" + ErrorText(e));
  }
}
