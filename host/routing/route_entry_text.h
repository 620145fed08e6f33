// What one entry of a route list is to a tunnel. Both tunnels read their entries here, so an
// entry means the same on either: the adapter's routes, the peer's allowed IPs and the
// split-routing decision all follow this one reading.
#pragma once

#include <string_view>

#include "platform/net/ipv4.h"

enum class RouteEntryKind {
  kIgnored,  // empty, or IPv6 (holds ":"): the tunnels route IPv4 only
  kDefault,  // the whole address space: "0.0.0.0", "::/0", or any entry whose prefix is /0
  kNetwork,  // one network, `network` below
  kBadText,  // `error` below says why
};

struct RouteEntryReading {
  RouteEntryKind kind = RouteEntryKind::kIgnored;
  platform::net::Ipv4Prefix network;  // host bits cleared; 0.0.0.0/0 for kDefault
  platform::net::RouteTextError error = platform::net::RouteTextError::kNone;
};

// On platform::net::ParseIpv4Cidr, so "1.2.3.4/0", "0.0.0.0/00" and "0.0.0.0/0 " are kDefault
// like "0.0.0.0/0": a /0 in any spelling names everything.
RouteEntryReading ReadRouteEntry(std::string_view text);

// ReadRouteEntry(text).kind == kDefault.
bool IsDefaultRoute(std::string_view text);
