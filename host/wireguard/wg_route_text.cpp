/*
 * Reads route texts into an address and prefix, and turns lists of routes and DNS servers into the
 * peer's allowed IPs. The list builders work on text alone; a malformed entry passes through them
 * and is refused when the list is parsed for the peer.
 */
#include "host/wireguard/wg_route_text.h"

#include <algorithm>

#include "platform/net/ipv4.h"

std::string RouteTextErrorText(platform::net::RouteTextError error, const std::string& text) {
  return (error == platform::net::RouteTextError::kBadAddress ? "invalid IPv4: "
                                                              : "invalid CIDR: ") +
         text;
}

bool ParseIpv4Cidr(const std::string& text, in_addr* address, uint8_t* prefix_len,
                   std::string* err) {
  platform::net::Ipv4Prefix p;
  platform::net::RouteTextError error = platform::net::RouteTextError::kNone;
  if (!platform::net::ParseIpv4Cidr(text, &p, &error)) {
    if (err) *err = RouteTextErrorText(error, text);
    return false;
  }
  address->s_addr = p.address;
  *prefix_len = p.prefix;
  return true;
}

bool ParseIpv4Network(const std::string& text, in_addr* address, uint8_t* prefix_len,
                      std::string* err) {
  if (!ParseIpv4Cidr(text, address, prefix_len, err)) return false;
  address->s_addr &= platform::net::PrefixMask(*prefix_len);
  return true;
}

std::string RouteWithPrefix(const std::string& route) {
  if (route.find('/') != std::string::npos) return route;
  switch (ReadRouteEntry(route).kind) {
    case RouteEntryKind::kNetwork:
    case RouteEntryKind::kBadText:
      return route + "/32";
    case RouteEntryKind::kIgnored:
    case RouteEntryKind::kDefault:
      break;
  }
  return route;
}

std::vector<std::string> BuildAllowedIps(const std::vector<std::string>& routes, bool split,
                                         bool include_default) {
  // A default route needs both flags to agree; with split on, default entries are dropped even if
  // include_default is set.
  const bool full = include_default && !split;
  std::vector<std::string> out;
  bool has_default = false;
  for (const std::string& r : routes) {
    switch (ReadRouteEntry(r).kind) {
      case RouteEntryKind::kIgnored:
        continue;
      case RouteEntryKind::kDefault:
        if (full) {
          out.push_back("0.0.0.0/0");
          has_default = true;
        }
        continue;
      case RouteEntryKind::kNetwork:
      case RouteEntryKind::kBadText:
        out.push_back(RouteWithPrefix(r));
        continue;
    }
  }
  if (full && !has_default) out.push_back("0.0.0.0/0");
  return out;
}

void AppendDnsAllowedIps(const std::vector<std::string>& dns_servers,
                         std::vector<std::string>* allowed_ips) {
  for (const std::string& d : dns_servers) {
    // A colon marks an IPv6 server, which has no place in this IPv4 list.
    if (d.empty() || d.find(':') != std::string::npos) continue;
    std::string entry = d.find('/') != std::string::npos ? d : d + "/32";
    if (std::find(allowed_ips->begin(), allowed_ips->end(), entry) == allowed_ips->end()) {
      allowed_ips->push_back(entry);
    }
  }
}
