// Route-table bodies come from servers the service names: any bytes give routes or a refusal
// (an envelope failure, a JSON type error), never a crash; the CIDRs found are unique.
#include <QSet>
#include <cstdlib>

#include "app/core/api/api_exception.h"
#include "app/core/repositories/route_table_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  try {
    route_table::parseRouteList(body);
  } catch (const ApiException&) {
  } catch (const JsonTypeError&) {
  }
  const QStringList cidrs = route_table::extractCidrs(route_table::decodeResponseBody(body));
  if (QSet<QString>(cidrs.begin(), cidrs.end()).size() != cidrs.size()) abort();
  for (const QString& c : cidrs)
    if (!c.contains(QLatin1Char('/'))) abort();
  return 0;
}
