// The last route table of each service on disk, with its validators and body hash, so a connect
// can ask the server cheaply whether it is still current. One file per service; nothing in memory.
// Reads and writes never raise: a broken, foreign or half-written file is a miss.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <variant>

#include "app/core/models/json_values.h"
#include "app/core/utils/scheduler.h"

struct RouteTableCacheEntry {
  QString serviceId;
  QString routeUrl;
  QStringList routes;
  std::optional<QString> etag;
  std::optional<QString> lastModified;
  std::optional<QString> contentHash;
  QString savedAt;  // local time, ISO-8601

  Json toJson() const;
  // nullopt when a key is empty or no route is left; JsonTypeError for a key of the wrong type.
  // now: savedAt when the file has none.
  static std::optional<RouteTableCacheEntry> fromJson(const Json& object, const QDateTime& now);
};

class RouteTableCache {
 public:
  // folder: where the files live; empty: the cache folder of this user (_cacheDir).
  explicit RouteTableCache(Scheduler& scheduler = Scheduler::system(), QString folder = {});

  std::optional<RouteTableCacheEntry> tryLoadEntry(const QString& routeUrl, const QString& serviceId) const;
  void save(const QString& contentHash, const QString& etag, const QString& lastModified,
            const QString& routeUrl, const QStringList& routes, const QString& serviceId) const;
  void clearService(const QString& serviceId) const;

  // $XDG_CACHE_HOME (else ~/.cache), else the data, the config, the temporary folder; then
  // Tobrelquin/route_table_cache. Created when missing; empty when it cannot be.
  static QString _cacheDir();
  QString _fileFor(const QString& serviceId) const;
  // The trimmed id with every character outside A-Z a-z 0-9 . _ - made "_"; "_anon" when blank.
  static QString _safeFileStem(const QString& serviceId);

  // A file's bytes: the entry, or the miss reason ("bad-json", "bad-entry", "error:...").
  static std::variant<RouteTableCacheEntry, QString> _readEntry(const QByteArray& bytes,
                                                                const QDateTime& now);

 private:
  QString folder() const;

  Scheduler& _scheduler;
  QString _folder;
};
