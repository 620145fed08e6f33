// A tunnel adapter's default route. The logical route "0.0.0.0/0" goes on the adapter as the
// two halves 0.0.0.0/1 and 128.0.0.0/1: they win over any physical default by prefix length,
// so the physical default stays in place (the guard restores nothing it did not lose) and no
// metric has to beat it.
#pragma once

#include <vector>

#include "platform/net/routes.h"

namespace platform::net {

// Both halves on-link on if_index. EEXIST (5010) when both were there already; when the
// second half fails, the first is taken back unless it was there before.
SysError AddAdapterDefaultRoute(Routes& routes, uint32_t if_index, uint32_t metric);
// Deletes both halves (metric 0 = any). The first failure other than ESRCH, else ESRCH when
// neither was there, else success.
SysError DeleteAdapterDefaultRoute(Routes& routes, uint32_t if_index, uint32_t metric = 0);
// 0.0.0.0/1 or 128.0.0.0/1.
bool IsDefaultHalf(const Route& r);
// The rows of table that make if_index's default route: its /0 rows and its halves.
std::vector<Route> AdapterDefaultRows(const std::vector<Route>& table, uint32_t if_index);

}  // namespace platform::net
