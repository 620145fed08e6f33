// The host routes to a gateway that the tunnels add outside the tunnel, recorded beside the
// default-route snapshot while they stand, so that the start-up repair after a killed run can
// take away exactly those routes (and nothing that has changed since).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/routing/route_entry.h"

namespace GatewayRouteRecord {

// One line per route: "ROUTE LUID NEXTHOP METRIC", e.g. "203.0.113.7/32 2 192.168.1.1 1".
struct Line {
  RouteEntry entry;
  uint32_t metric = 0;
};

std::string RecordPath();  // "gateway_route.rec" beside the snapshot
void Record(const RouteEntry& entry, uint32_t metric);
void Forget(const RouteEntry& entry);
// Record when added, Forget when not: the tunnels' route books call it around each change.
void Note(const RouteEntry& entry, uint32_t metric, bool added);
// Start-up repair: deletes each recorded route that still exists as recorded, then the file.
void ClearOrphan();

std::string FormatLine(const Line& line);
bool ParseLine(const std::string& text, Line* out);

}  // namespace GatewayRouteRecord
