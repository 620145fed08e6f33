/*
 * Installs, removes and recognises a default route kept as two /1 rows, one Routes call for each
 * half. Adding counts EEXIST as present and undoes its own first half on failure; deleting tries
 * both halves before it judges either result.
 */
#include "platform/net/routes_adapter_default.h"

#include <arpa/inet.h>

#include <cerrno>

namespace platform::net {

namespace {

Route Half(uint32_t if_index, uint32_t metric, bool upper) {
  Route r;
  r.destination = upper ? htonl(0x80000000u) : 0;
  r.prefix = 1;
  r.if_index = if_index;
  r.metric = metric;
  return r;
}

}  // namespace

SysError AddAdapterDefaultRoute(Routes& routes, uint32_t if_index, uint32_t metric) {
  SysError low = routes.Add(Half(if_index, metric, false));
  if (!low.ok() && low.errnum != EEXIST) return low;
  SysError high = routes.Add(Half(if_index, metric, true));
  if (!high.ok() && high.errnum != EEXIST) {
    // Only a half created by this call is taken back; after EEXIST the row was there before and
    // stays.
    if (low.ok()) routes.Delete(Half(if_index, metric, false));
    return high;
  }
  return (low.ok() || high.ok()) ? MakeSysError(0) : high;
}

SysError DeleteAdapterDefaultRoute(Routes& routes, uint32_t if_index, uint32_t metric) {
  SysError low = routes.Delete(Half(if_index, metric, false));
  SysError high = routes.Delete(Half(if_index, metric, true));
  if (!low.ok() && low.errnum != ESRCH) return low;
  if (!high.ok() && high.errnum != ESRCH) return high;
  // Failures that get here can only be ESRCH, so one missing half still counts as success.
  if (!low.ok() && !high.ok()) return low;
  return MakeSysError(0);
}

bool IsDefaultHalf(const Route& r) {
  return r.prefix == 1 && (r.destination == 0 || r.destination == htonl(0x80000000u));
}

std::vector<Route> AdapterDefaultRows(const std::vector<Route>& table, uint32_t if_index) {
  std::vector<Route> rows;
  for (const Route& r : table) {
    if (r.if_index == if_index && (r.IsDefault() || IsDefaultHalf(r))) rows.push_back(r);
  }
  return rows;
}

}  // namespace platform::net
