/*
 * Sorts one route text into ignored, default, network or bad text; the CIDR parser decides
 * whatever the empty, bare-default and colon tests leave.
 */
#include "host/routing/route_entry_text.h"

namespace net = platform::net;

RouteEntryReading ReadRouteEntry(std::string_view text) {
  RouteEntryReading r;
  if (text.empty()) return r;
  if (text == "0.0.0.0" || text == "::/0") {
    r.kind = RouteEntryKind::kDefault;
    return r;
  }
  // After the "::/0" test, which this one would otherwise turn into kIgnored.
  if (text.find(':') != std::string_view::npos) return r;
  net::Ipv4Prefix p;
  if (!net::ParseIpv4Cidr(text, &p, &r.error)) {
    r.kind = RouteEntryKind::kBadText;
    return r;
  }
  r.network = net::NetworkOf(p);
  r.kind = r.network.IsDefault() ? RouteEntryKind::kDefault : RouteEntryKind::kNetwork;
  return r;
}

bool IsDefaultRoute(std::string_view text) {
  return ReadRouteEntry(text).kind == RouteEntryKind::kDefault;
}
