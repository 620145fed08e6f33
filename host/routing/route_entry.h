// What the route book and the gateway route record keep of a route.
#pragma once

#include <cstdint>
#include <string>

// A route a tunnel added and must remove again.
struct RouteEntry {
  std::string route;                // route text as added: "10.1.0.0/16", "203.0.113.7/32"
  uint64_t luid = 0;                // interface it was added on
  std::string next_hop = "0.0.0.0"; // next hop it was created with; 0.0.0.0 on a tunnel adapter
};
