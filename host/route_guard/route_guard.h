// The default-route guard as a tunnel uses it: hold the physical default before a tunnel takes
// "0.0.0.0/0", give it back after. PhysicalDefault on the real system; tests record.
#pragma once

#include <cstdint>
#include <string>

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

class RouteGuard {
 public:
  virtual ~RouteGuard() = default;
  virtual bool EnsureSnapshot(uint64_t tunnel_luid, PhysicalDefaultSnapshot* snapshot,
                              std::string* err) = 0;
  virtual void RestoreAndForget(PhysicalDefaultSnapshot* snapshot) = 0;
};

// PhysicalDefault with its snapshot file; lives for the process.
RouteGuard& SystemRouteGuard();
