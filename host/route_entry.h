// Placeholder until the route layer lands: a route a tunnel added and must remove again.
#pragma once

#include <cstdint>
#include <string>

struct RouteEntry {
  std::string route;     // route text as added
  uint64_t luid = 0;     // interface it was added on
  uint32_t next_hop = 0; // network order; 0.0.0.0 for routes on a tunnel adapter
};
