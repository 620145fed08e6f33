// The host routes to a gateway that the tunnels add outside the tunnel, recorded beside the
// default-route snapshot while they stand, so that the start-up repair after a killed run can
// take away exactly those routes (and nothing that has changed since).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/route_guard/physical_default.h"
#include "host/routing/route_entry.h"

class GatewayRouteRecord {
 public:
  // The guard's: the record lies beside its snapshot, on the same route layer and log.
  using Deps = PhysicalDefault::Deps;

  // One line per route: "ROUTE LUID NEXTHOP METRIC", e.g. "203.0.113.7/32 2 192.168.1.1 1".
  struct Line {
    RouteEntry entry;
    uint32_t metric = 0;
  };

  explicit GatewayRouteRecord(Deps deps);

  std::string RecordPath() const;  // "gateway_route.rec" beside the snapshot
  void Record(const RouteEntry& entry, uint32_t metric);
  void Forget(const RouteEntry& entry);
  // Record when added, Forget when not: the tunnels' route books call it around each change.
  void Note(const RouteEntry& entry, uint32_t metric, bool added);
  // Start-up repair: deletes each recorded route that still exists as recorded, then the file.
  void ClearOrphan();

  static std::string FormatLine(const Line& line);
  static bool ParseLine(const std::string& text, Line* out);

 private:
  std::vector<Line> Load(const std::string& path) const;
  void Store(const std::string& path, const std::vector<Line>& lines) const;
  void Log(const std::string& text) const;

  Deps deps_;
};

// The record on the real system; lives for the process.
GatewayRouteRecord& SystemGatewayRouteRecord();
