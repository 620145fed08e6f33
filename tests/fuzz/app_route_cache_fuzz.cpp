// A cache file may be broken, foreign or half-written: reading any bytes gives an entry or a miss
// reason, and an entry that is written back reads the same.
#include <cstdlib>

#include "app/core/services/route_table_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const QDateTime now = QDateTime::fromSecsSinceEpoch(1800000000);
  const auto read = RouteTableCache::_readEntry(bytes, now);
  if (const auto* entry = std::get_if<RouteTableCacheEntry>(&read)) {
    if (entry->serviceId.isEmpty() || entry->routeUrl.isEmpty() || entry->routes.isEmpty()) abort();
    const auto again = RouteTableCache::_readEntry(QByteArray::fromStdString(entry->toJson().dump()), now);
    const auto* same = std::get_if<RouteTableCacheEntry>(&again);
    if (!same || same->routes != entry->routes || same->etag != entry->etag ||
        same->contentHash != entry->contentHash || same->savedAt != entry->savedAt)
      abort();
  } else if (std::get<QString>(read).isEmpty()) {
    abort();
  }
  return 0;
}
