// WgTunnel: the adapter's address and MTU, its routes, the host route to the peer, DNS, and
// the two updates of a running tunnel.
#include <arpa/inet.h>

#include <algorithm>

#include "host/debug_log.h"
#include "host/wireguard/wg_error_text.h"
#include "host/wireguard/wg_route_text.h"
#include "host/wireguard/wg_tunnel.h"
#include "platform/dns/system_dns.h"
#include "platform/net/addresses.h"
#include "platform/net/ipv4.h"
#include "platform/net/links.h"
#include "platform/net/routes_adapter_default.h"
#include "platform/net/routes.h"

namespace {

// Tunnel routes outrank nothing by metric alone: they win by being more specific than the
// physical default. The host route to the peer must win over everything.
constexpr uint32_t kTunnelMetric = 5;
constexpr uint32_t kEndpointMetric = 1;

bool Created(const platform::SysError& e) {
  return e.ok() || e.win == platform::kErrorObjectAlreadyExists;
}

bool SameEntry(const RouteEntry& a, const RouteEntry& b) {
  return a.route == b.route && a.luid == b.luid && a.next_hop == b.next_hop;
}

bool Listed(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

std::vector<std::string> Ipv4Servers(const std::vector<std::string>& servers) {
  std::vector<std::string> out;
  for (const std::string& s : servers) {
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) == 1) out.push_back(s);
  }
  return out;
}

}  // namespace

bool WgTunnel::ConfigureInterface(const std::string& cidr, int mtu, std::string* err) {
  in_addr address{};
  uint8_t prefix = 0;
  std::string parse_error;
  if (!ParseIpv4Cidr(cidr, &address, &prefix, &parse_error)) {
    SetError(parse_error, err);
    return false;
  }
  const uint32_t if_index = platform::net::IndexFromLuid(luid_);
  platform::net::Address row;
  row.if_index = if_index;
  row.address = address.s_addr;
  row.prefix = prefix;
  platform::SysError e = sys_.addresses->Add(row);
  if (!Created(e)) {
    SetError("Addresses::Add failed [" + FormatWin32Error(e) + "]", err);
    return false;
  }
  const int used = mtu > 0 ? mtu : 1380;
  e = sys_.links->SetMtu(if_index, uint32_t(used));
  if (!e.ok()) {
    SetError("Links::SetMtu failed [" + FormatWin32Error(e) + "]", err);
    return false;
  }
  address_cidr_ = cidr;
  prefix_len_ = prefix;
  mtu_ = used;
  return true;
}

// "0.0.0.0/0" on the tunnel is the two /1 halves, so the physical default stays in place.
bool WgTunnel::AddDefaultPair(uint32_t if_index, platform::SysError* error) {
  *error = platform::net::AddAdapterDefaultRoute(*sys_.routes, if_index, kTunnelMetric);
  return Created(*error);
}

bool WgTunnel::AddTunRoute(const std::string& route, uint32_t if_index, std::string* err) {
  in_addr address{};
  uint8_t prefix = 0;
  std::string parse_error;
  if (!ParseIpv4Network(route, &address, &prefix, &parse_error)) {
    SetError(parse_error, err);
    return false;
  }
  platform::SysError e;
  if (prefix == 0) {
    std::string guard_error;
    if (!sys_.guard->EnsureSnapshot(luid_, &default_snapshot_, &guard_error)) {
      SetError(guard_error, err);
      return false;
    }
    AddDefaultPair(if_index, &e);
  } else {
    platform::net::Route r;
    r.destination = address.s_addr;
    r.prefix = prefix;
    r.if_index = if_index;
    r.metric = kTunnelMetric;
    e = sys_.routes->Add(r);
  }
  if (!Created(e)) {
    SetError("Routes::Add(" + route + ") failed [" + FormatWin32Error(e) + "]", err);
    return false;
  }
  applied_routes_.push_back(CidrText(address, prefix));
  return true;
}

bool WgTunnel::ApplyOsRoutes(const std::vector<std::string>& routes, bool include_default,
                             std::string* err) {
  DebugLog(std::string("Wg ApplyOsRoutes begin include_default=") + (include_default ? "1" : "0") +
           " n=" + std::to_string(routes.size()));
  RemoveAllRoutesLocked();
  AddHostRouteForEndpoint();
  const uint32_t if_index = platform::net::IndexFromLuid(luid_);
  for (const std::string& r : routes) {
    if (r.empty()) continue;
    if (IsDefaultRoute(r)) {
      if (include_default && !AddTunRoute("0.0.0.0/0", if_index, err)) return false;
      continue;
    }
    if (r.find(':') != std::string::npos) continue;
    if (!AddTunRoute(r.find('/') != std::string::npos ? r : r + "/32", if_index, err)) {
      return false;
    }
  }
  if (include_default) {
    if (!Listed(applied_routes_, "0.0.0.0/0")) return AddTunRoute("0.0.0.0/0", if_index, err);
    return true;
  }
  // Split routing: the tunnel's DNS servers must be reached through it, like the routes.
  for (const std::string& server : Ipv4Servers(dns_servers_)) {
    std::string host = server + "/32";
    if (!Listed(applied_routes_, host) && !AddTunRoute(host, if_index, err)) return false;
  }
  return true;
}

bool WgTunnel::AddHostRouteForEndpoint() {
  in_addr peer{};
  if (endpoint_.empty() || inet_pton(AF_INET, endpoint_.c_str(), &peer) != 1) return true;
  platform::net::Route best;
  if (!sys_.routes->Best(peer.s_addr, &best).ok()) return true;
  if (best.if_index == platform::net::IndexFromLuid(luid_)) return true;
  platform::net::Route host;
  host.destination = peer.s_addr;
  host.prefix = 32;
  host.if_index = best.if_index;
  host.gateway = best.gateway;
  host.metric = kEndpointMetric;
  RouteEntry entry;
  entry.route = endpoint_ + "/32";
  entry.luid = platform::net::LuidFromIndex(best.if_index);
  entry.next_hop = platform::net::Ipv4Text(best.gateway);
  const bool known = std::any_of(endpoint_routes_.begin(), endpoint_routes_.end(),
                                 [&](const RouteEntry& r) { return SameEntry(r, entry); });
  // Recorded before it exists: a kill between the two must not leave an unrecorded route.
  if (!known && sys_.gatewayRoute) sys_.gatewayRoute(entry, kEndpointMetric, true);
  platform::SysError e = sys_.routes->Add(host);
  if (Created(e)) {
    if (!known) endpoint_routes_.push_back(entry);
  } else {
    if (!known && sys_.gatewayRoute) sys_.gatewayRoute(entry, kEndpointMetric, false);
    SetLastErrorText("endpoint host route warning [" + FormatWin32Error(e) + "]");
  }
  return true;
}

bool WgTunnel::RemoveAllRoutesLocked() {
  const uint32_t if_index = platform::net::IndexFromLuid(luid_);
  // Without an adapter its routes went with it; an index of 0 would match any interface.
  if (if_index != 0) {
    for (const std::string& text : applied_routes_) {
      in_addr address{};
      uint8_t prefix = 0;
      if (!ParseIpv4Cidr(text, &address, &prefix, nullptr)) continue;
      if (prefix == 0) {
        platform::net::DeleteAdapterDefaultRoute(*sys_.routes, if_index, kTunnelMetric);
        continue;
      }
      platform::net::Route r;
      r.destination = address.s_addr;
      r.prefix = prefix;
      r.if_index = if_index;
      r.metric = kTunnelMetric;
      sys_.routes->Delete(r);
    }
  }
  applied_routes_.clear();
  for (const RouteEntry& entry : endpoint_routes_) {
    in_addr address{};
    uint8_t prefix = 0;
    if (entry.luid == 0 || !ParseIpv4Cidr(entry.route, &address, &prefix, nullptr)) continue;
    platform::net::Route r;
    r.destination = address.s_addr;
    r.prefix = 32;
    r.if_index = platform::net::IndexFromLuid(entry.luid);
    uint32_t next_hop = 0;
    platform::net::ParseIpv4(entry.next_hop, &next_hop);
    r.gateway = next_hop;
    r.metric = kEndpointMetric;
    sys_.routes->Delete(r);
    if (sys_.gatewayRoute) sys_.gatewayRoute(entry, kEndpointMetric, false);
  }
  endpoint_routes_.clear();
  if (sys_.guard) sys_.guard->RestoreAndForget(&default_snapshot_);
  return true;
}

bool WgTunnel::RemoveAllRoutes() {
  std::lock_guard<std::mutex> op(op_mutex_);
  return RemoveAllRoutesLocked();
}

bool WgTunnel::ApplyNetworkConfig(const std::vector<std::string>& dnsServers,
                                  const std::vector<std::string>& routes, int mtu,
                                  bool splitRouting, std::string* err) {
  std::lock_guard<std::mutex> op(op_mutex_);
  if (!AdapterUp()) {
    SetError("隧道未连接", err);
    return false;
  }
  DebugLog("Wg ApplyNetworkConfig begin routes=" + std::to_string(routes.size()));
  split_routing_ = splitRouting;
  // A refused MTU or address is a failed update, not a silent one.
  if (mtu >= 1) {
    mtu_ = mtu;
    if (!ConfigureInterface(address_cidr_.empty() ? "10.0.0.2/32" : address_cidr_, mtu, err)) {
      return false;
    }
  }
  dns_servers_ = dnsServers;
  routes_ = routes;
  std::vector<std::string> allowed = BuildAllowedIps(routes, splitRouting, !splitRouting);
  AppendDnsAllowedIps(dnsServers, &allowed);
  if (!PushConfiguration(allowed, err)) return false;
  if (!ApplyOsRoutes(routes, !splitRouting, err)) return false;
  ApplyDnsGlobal(dnsServers, nullptr);
  DebugLog("Wg ApplyNetworkConfig done");
  if (err) err->clear();
  return true;
}

bool WgTunnel::ApplyDefaultRoute(std::string* err) {
  std::lock_guard<std::mutex> op(op_mutex_);
  return ApplyDefaultRouteLocked(err);
}

bool WgTunnel::ApplyDefaultRouteLocked(std::string* err) {
  if (!AdapterUp()) {
    SetError("隧道未连接", err);
    return false;
  }
  DebugLog("Wg ApplyDefaultRoute begin (incremental)");
  split_routing_ = false;
  AddHostRouteForEndpoint();
  const bool had_default = Listed(applied_routes_, "0.0.0.0/0");
  std::vector<std::string> allowed = BuildAllowedIps(routes_, false, true);
  AppendDnsAllowedIps(dns_servers_, &allowed);
  if (!PushConfiguration(allowed, err)) return false;
  if (!had_default) {
    std::string guard_error;
    if (!sys_.guard->EnsureSnapshot(luid_, &default_snapshot_, &guard_error)) {
      SetError(guard_error, err);
      return false;
    }
    platform::SysError e;
    if (!AddDefaultPair(platform::net::IndexFromLuid(luid_), &e)) {
      SetError("Wg ApplyDefaultRoute failed [" + FormatWin32Error(e) + "]", err);
      return false;
    }
    applied_routes_.push_back("0.0.0.0/0");
  }
  DebugLog("Wg ApplyDefaultRoute done");
  if (err) err->clear();
  return true;
}

bool WgTunnel::ApplyDnsGlobal(const std::vector<std::string>& dns_servers, std::string*) {
  dns_servers_ = dns_servers;
  std::vector<std::string> servers = Ipv4Servers(dns_servers);
  if (servers.empty() || !sys_.dns) return true;
  std::string dns_error;
  if (!sys_.dns->SetAdapterDns(kAdapterName, servers, &dns_error)) {
    DebugLog("Wg SetAdapterDns failed: " + dns_error);
  }
  return true;
}
