// IPv4 routes of the main table. One interface, a netlink implementation (LinuxRoutes) and an
// in-memory double (FakeNet in platform/testing/fake_net.h). Interface LUID = interface index widened to 64 bits.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/sys_error.h"

namespace platform::net {

inline uint64_t LuidFromIndex(uint32_t if_index) { return if_index; }
inline uint32_t IndexFromLuid(uint64_t luid) { return static_cast<uint32_t>(luid); }

struct Route {
  uint32_t destination = 0;  // network order
  uint8_t prefix = 0;
  uint32_t if_index = 0;
  uint32_t gateway = 0;      // network order; 0 = on-link
  uint32_t metric = 0;       // the route's priority
  uint32_t source = 0;       // preferred source (network order), 0 = none
  uint8_t protocol = 0;      // RTPROT_*
  uint8_t scope = 0;         // RT_SCOPE_*
  bool IsDefault() const { return prefix == 0; }
};

class Routes {
 public:
  virtual ~Routes() = default;
  // Unicast IPv4 routes of table main, in the kernel's order.
  virtual SysError List(std::vector<Route>* out) = 0;
  // Creates destination/prefix via gateway (0 = on-link) on if_index with metric.
  // EEXIST (5010) only when the same destination/prefix/metric already exists on the same
  // interface, which callers treat as created; EBUSY (170) when it exists on another
  // interface or as a row of another type: a clash, never a success.
  virtual SysError Add(const Route& route) = 0;
  // Deletes the matching route (destination, prefix, interface; gateway and metric when not
  // 0). ESRCH (1168) when there is none.
  virtual SysError Delete(const Route& route) = 0;
  // The route the kernel would use for destination: if_index, gateway, source from the
  // lookup; destination, prefix and metric of the matching table row.
  virtual SysError Best(uint32_t destination, Route* out) = 0;
};

// The routes of a table that hold destination/prefix/metric: what "already exists" compares.
// Returns EEXIST when one is on route.if_index, EBUSY when only others are, 0 when none.
int ClassifyExisting(const std::vector<Route>& table, const Route& route);

}  // namespace platform::net
