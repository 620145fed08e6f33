// Records the two tunnels share with the default-route guard.
#pragma once

#include <cstdint>
#include <string>

// A route a tunnel added and must remove again.
struct RouteEntry {
  std::string route;                // route text as added: "10.1.0.0/16", "203.0.113.7/32"
  uint64_t luid = 0;                // interface it was added on
  std::string next_hop = "0.0.0.0"; // next hop it was created with; 0.0.0.0 on a tunnel adapter
};

// The physical default route the guard saved (all zero / empty = cleared).
struct PhysicalDefaultSnapshot {
  bool valid = false;
  uint64_t luid = 0;
  uint32_t if_index = 0;
  uint32_t gateway = 0;       // next hop, the four address bytes in network order
  std::string gateway_text;   // dotted, as inet_ntop writes it
  uint32_t metric = 0;        // the route's own metric

  // Holds a snapshot that can be restored.
  bool usable() const { return valid && gateway != 0; }
};
