/*
 * Saves and loads route tables as one JSON file per service, and accepts a stored table only for
 * the route URL it was saved with. save checks its inputs, builds an entry and replaces the file
 * whole; tryLoadEntry goes the other way through _readEntry and fromJson and logs a reason for
 * each miss. Loading, saving and clearing all find the file through _fileFor, which looks for a
 * usable folder anew on each call. Callers learn of a failed load only as nullopt, and of a failed
 * save or clear not at all, beyond the log.
 */
#include "app/core/services/route_table_cache.h"

#include <unistd.h>

#include <QFile>

#include "app/core/models/json_parse.h"
#include "app/core/models/timestamp.h"
#include "app/core/utils/dev_log.h"
#include "app/core/utils/private_file.h"
#include "platform/paths/paths.h"

using namespace json_values;

namespace {

constexpr char kTag[] = "RouteTableCache";

QString SavedAtText(const QDateTime& now) { return Timestamp(now.toLocalTime()).toIso8601(); }

// A validator: a JSON text (else the read fails), trimmed, empty as none.
std::optional<QString> OptionalText(const Json& object, const char* key) {
  std::optional<QString> v = strictText(object, key);
  if (v) *v = v->trimmed();
  if (v && v->isEmpty()) return std::nullopt;
  return v;
}

QString Flag(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }

}  // namespace

Json RouteTableCacheEntry::toJson() const {
  Json j = Json::object();
  j["serviceId"] = serviceId.toStdString();
  j["routeUrl"] = routeUrl.toStdString();
  Json list = Json::array();
  for (const QString& r : routes) list.push_back(r.toStdString());
  j["routes"] = list;
  // Empty validators are left out, so both directions agree on what none means: an etag of "" is
  // not written and comes back as nullopt.
  if (etag && !etag->isEmpty()) j["etag"] = etag->toStdString();
  if (lastModified && !lastModified->isEmpty()) j["lastModified"] = lastModified->toStdString();
  if (contentHash && !contentHash->isEmpty()) j["contentHash"] = contentHash->toStdString();
  j["savedAt"] = savedAt.toStdString();
  return j;
}

std::optional<RouteTableCacheEntry> RouteTableCacheEntry::fromJson(const Json& object,
                                                                   const QDateTime& now) {
  requireObject(object, "route-table cache entry");
  RouteTableCacheEntry e;
  e.serviceId = strictText(object, "serviceId").value_or(QString()).trimmed();
  e.routeUrl = strictText(object, "routeUrl").value_or(QString()).trimmed();
  // Without both keys the entry cannot be tied to a request. _readEntry turns this nullopt into
  // "bad-entry".
  if (e.serviceId.isEmpty() || e.routeUrl.isEmpty()) return std::nullopt;
  const Json* routes = present(object, "routes");
  if (!routes) return std::nullopt;
  // A missing list gives nullopt, but a value of another type throws, so _readEntry reports the
  // first as "bad-entry" and the second as "error:" with the message.
  if (!routes->is_array()) throw JsonTypeError("\"routes\" is not an array");
  for (const Json& r : *routes) {
    // Null and blank items are dropped without failing the file: ["a", null, " "] leaves one
    // route.
    const QString text = r.is_null() ? QString() : textForm(r).trimmed();
    if (!text.isEmpty()) e.routes.push_back(text);
  }
  // Nothing usable left counts as no entry, in line with save, which refuses an empty list.
  if (e.routes.isEmpty()) return std::nullopt;
  e.etag = OptionalText(object, "etag");
  e.lastModified = OptionalText(object, "lastModified");
  e.contentHash = OptionalText(object, "contentHash");
  // A file without savedAt is still accepted. It takes the time of this read, so the value differs
  // from one load to the next.
  e.savedAt = strictText(object, "savedAt").value_or(SavedAtText(now)).trimmed();
  return e;
}

// The scheduler is held by reference and must outlive the cache; it supplies the clock for
// savedAt.
RouteTableCache::RouteTableCache(Scheduler& scheduler, QString folder)
    : _scheduler(scheduler), _folder(std::move(folder)) {}

QString RouteTableCache::_cacheDir() {
  // The temporary folder is shared: root never writes there under a name others can foresee.
  const std::string temp = geteuid() == 0 ? std::string() : platform::paths::TempDir();
  for (const std::string& base : {platform::paths::CacheHome(), platform::paths::DataHome(),
                                  platform::paths::ConfigHome(), temp}) {
    // A base is empty when there is no such folder to offer, as with the temporary one under root.
    // Without this test the path would begin at the file system root.
    if (base.empty()) continue;
    const QString dir = QString::fromStdString(base) + QStringLiteral("/Tobrelquin/route_table_cache");
    // A folder someone else made (in the temporary folder, say) is passed over.
    QString error;
    // The first base that works wins, and the error text of the others is dropped: if the cache
    // home cannot be used, the files land under the data home.
    if (private_file::ensureFolder(dir, &error)) return dir;
  }
  return QString();
}

// A folder given to the constructor has no fallback. If it cannot be made usable the result is
// empty, which the callers take as having no cache.
QString RouteTableCache::folder() const {
  if (_folder.isEmpty()) return _cacheDir();
  QString error;
  return private_file::ensureFolder(_folder, &error) ? _folder : QString();
}

QString RouteTableCache::_safeFileStem(const QString& serviceId) {
  QString stem = serviceId.trimmed();
  if (stem.isEmpty()) return QStringLiteral("_anon");
  // Turning "/" into "_" keeps the file inside the cache folder: "eu/1 b" becomes "eu_1_b". The
  // loop goes by UTF-16 unit, so a character stored as a surrogate pair becomes two underscores.
  for (QChar& c : stem) {
    const char16_t u = c.unicode();
    const bool keep = (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') ||
                      (u >= u'0' && u <= u'9') || u == u'.' || u == u'_' || u == u'-';
    if (!keep) c = u'_';
  }
  return stem;
}

QString RouteTableCache::_fileFor(const QString& serviceId) const {
  const QString dir = folder();
  if (dir.isEmpty()) return QString();
  return dir + QLatin1Char('/') + _safeFileStem(serviceId) + QStringLiteral(".json");
}

std::variant<RouteTableCacheEntry, QString> RouteTableCache::_readEntry(const QByteArray& bytes,
                                                                       const QDateTime& now) {
  // Valid JSON of another kind, such as a list, is "bad-json". What the parser or fromJson throws
  // as a std::exception becomes an "error:" reason, so a damaged file ends as a value and not as
  // an exception in tryLoadEntry.
  try {
    const Json json = json_parse::parse(bytes.toStdString());
    if (!json.is_object()) return QStringLiteral("bad-json");
    auto entry = RouteTableCacheEntry::fromJson(json, now);
    if (!entry) return QStringLiteral("bad-entry");
    return *entry;
  } catch (const std::exception& e) {
    return QStringLiteral("error:") + QString::fromUtf8(e.what());
  }
}

std::optional<RouteTableCacheEntry> RouteTableCache::tryLoadEntry(const QString& routeUrlIn,
                                                                  const QString& serviceIdIn) const {
  const QString id = serviceIdIn.trimmed(), url = routeUrlIn.trimmed();
  // Logs and gives nullopt in one step, so that each early exit below is a single statement.
  const auto miss = [&](const QString& reason) {
    DevLog(kTag, QStringLiteral("[ROUTE-CACHE] miss reason=%1 service=%2 routeUrl=%3").arg(reason, id, url));
    return std::nullopt;
  };
  if (id.isEmpty() || url.isEmpty()) return miss(QStringLiteral("empty-key"));
  const QString path = _fileFor(id);
  if (path.isEmpty()) return miss(QStringLiteral("error:no cache folder"));
  QFile file(path);
  // Asked before opening, so that a service that was never saved shows up as "no-file" and not as
  // an open error.
  if (!file.exists()) return miss(QStringLiteral("no-file"));
  if (!file.open(QIODevice::ReadOnly)) return miss(QStringLiteral("error:") + file.errorString());
  const QByteArray bytes = file.readAll();
  // readAll returns the bytes it got even when reading fails midway. Without this check a read
  // error would be reported as bad JSON.
  if (file.error() != QFileDevice::NoError) return miss(QStringLiteral("error:") + file.errorString());
  auto read = _readEntry(bytes, _scheduler.now());
  if (auto* reason = std::get_if<QString>(&read)) return miss(*reason);
  RouteTableCacheEntry entry = std::get<RouteTableCacheEntry>(std::move(read));
  // The file name depends on the service alone, so a service whose route URL has changed still
  // finds its earlier file here. That table belongs to the other URL and counts as a miss; the
  // file stays until a save replaces it or clearService removes it.
  if (entry.routeUrl != url) {
    DevLog(kTag, QStringLiteral("[ROUTE-CACHE] miss reason=url-mismatch service=%1 cachedUrl=%2 routeUrl=%3")
                     .arg(id, entry.routeUrl, url));
    return std::nullopt;
  }
  DevLog(kTag, QStringLiteral("[ROUTE-CACHE] loaded service=%1 routeUrl=%2 count=%3 hasEtag=%4 hasHash=%5")
                   .arg(id, url, QString::number(entry.routes.size()),
                        Flag(entry.etag.has_value()), Flag(entry.contentHash.has_value())));
  return entry;
}

void RouteTableCache::save(const QString& contentHash, const QString& etag,
                           const QString& lastModified, const QString& routeUrl,
                           const QStringList& routes, const QString& serviceId) const {
  RouteTableCacheEntry e;
  e.serviceId = serviceId.trimmed();
  e.routeUrl = routeUrl.trimmed();
  // Leaves without a log line and without touching the disk, so an empty route list does not
  // replace a table stored earlier.
  if (e.serviceId.isEmpty() || e.routeUrl.isEmpty() || routes.isEmpty()) return;
  // Callers pass a missing validator as empty text; blank ones count as missing too.
  const auto optional = [](const QString& s) {
    const QString t = s.trimmed();
    return t.isEmpty() ? std::nullopt : std::optional<QString>(t);
  };
  // Routes are stored as given; trimming and dropping of blanks happen in fromJson when the file
  // is read.
  e.routes = routes;
  e.etag = optional(etag);
  e.lastModified = optional(lastModified);
  e.contentHash = optional(contentHash);
  e.savedAt = SavedAtText(_scheduler.now());
  const auto failed = [&](const QString& why) {
    DevLog(kTag, QStringLiteral("[ROUTE-CACHE] save-failed service=%1 routeUrl=%2 err=%3")
                     .arg(e.serviceId, e.routeUrl, why));
  };
  const QString path = _fileFor(e.serviceId);
  if (path.isEmpty()) return failed(QStringLiteral("no cache folder"));
  const QByteArray bytes = QByteArray::fromStdString(e.toJson().dump());
  QString error;
  if (!private_file::replace(path, bytes, &error)) return failed(error);
  DevLog(kTag, QStringLiteral("[ROUTE-CACHE] save service=%1 routeUrl=%2 count=%3 etag=%4 hash=%5")
                   .arg(e.serviceId, e.routeUrl, QString::number(e.routes.size()),
                        e.etag.value_or(QString()), e.contentHash.value_or(QString())));
}

void RouteTableCache::clearService(const QString& serviceIdIn) const {
  const QString id = serviceIdIn.trimmed();
  // Must come before _fileFor, which would map a blank id to the "_anon" file.
  if (id.isEmpty()) return;
  const QString path = _fileFor(id);
  if (path.isEmpty() || !QFile::exists(path)) return;
  // Removing through an object, not the static QFile::remove, keeps the error text for the log
  // line below.
  QFile file(path);
  if (file.remove()) {
    DevLog(kTag, QStringLiteral("[ROUTE-CACHE] clear service=%1").arg(id));
  } else {
    DevLog(kTag, QStringLiteral("[ROUTE-CACHE] clear-failed service=%1 err=%2").arg(id, file.errorString()));
  }
}
