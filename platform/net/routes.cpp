/*
 * Decides whether an already taken destination/prefix/metric is the caller's own row or a clash.
 */
#include "platform/net/routes.h"

#include <cerrno>

namespace platform::net {

int ClassifyExisting(const std::vector<Route>& table, const Route& route) {
  int result = 0;
  for (const Route& r : table) {
    if (r.destination != route.destination || r.prefix != route.prefix ||
        r.metric != route.metric) {
      continue;
    }
    if (r.if_index == route.if_index) return EEXIST;
    // Goes on scanning, since a later row may be on route.if_index.
    result = EBUSY;
  }
  return result;
}

}  // namespace platform::net
