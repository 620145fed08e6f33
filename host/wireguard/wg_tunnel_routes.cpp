// WgTunnel: the adapter's address and MTU, its routes, the host route to the peer, DNS, and
// the two updates of a running tunnel.
#include <arpa/inet.h>

#include <algorithm>

#include "host/debug_log.h"
#include "host/log_text.h"
#include "host/wireguard/wg_error_text.h"
#include "host/wireguard/wg_route_text.h"
#include "host/wireguard/wg_tunnel.h"
#include "platform/dns/system_dns.h"
#include "platform/net/addresses.h"
#include "platform/net/ipv4.h"
#include "platform/net/links.h"
#include "platform/net/routes.h"

namespace {

bool Created(const platform::SysError& e) { return RouteBook::Created(e); }

// Keeps plain dotted addresses; IPv6 servers, names and entries with a "/" are dropped without an
// error.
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
  platform::SysError e = deps_.addresses->Add(row);
  if (!Created(e)) {
    SetError("Addresses::Add failed [" + FormatSysError(e) + "]", err);
    return false;
  }
  const int used = mtu > 0 ? mtu : 1380;
  e = deps_.links->SetMtu(if_index, uint32_t(used));
  if (!e.ok()) {
    SetError("Links::SetMtu failed [" + FormatSysError(e) + "]", err);
    return false;
  }
  // Stored after the system has taken both address and MTU, so a later ApplyNetworkConfig, which
  // passes address_cidr_ back in, repeats an address that worked.
  address_cidr_ = cidr;
  mtu_ = used;
  return true;
}

// Turns the route book's result into the tunnel's error text. Ignored entries and a default left
// out by split routing count as success, so they do not stop ApplyOsRoutes; a refusal or a bad
// text does.
bool WgTunnel::AddTunRoute(const std::string& route, bool include_default, std::string* err) {
  RouteBook::Failure f;
  switch (route_book_.AddTunnelRoute(route, luid_, include_default, &f)) {
    case RouteBook::AddResult::kAdded:
    case RouteBook::AddResult::kIgnored:
      return true;
    case RouteBook::AddResult::kSkippedDefault:
      DebugLog("Wg ApplyOsRoutes default route entry left out (split routing): " + LogText(route));
      return true;
    case RouteBook::AddResult::kBadText:
      SetError(RouteTextErrorText(f.text_error, route), err);
      return false;
    case RouteBook::AddResult::kGuardRefused:
      SetError(f.guard_error, err);
      return false;
    case RouteBook::AddResult::kSystemRefused:
      break;
  }
  SetError("Routes::Add(" + route + ") failed [" + FormatSysError(f.error) + "]", err);
  return false;
}

// Rebuilds the routes from nothing instead of comparing old and new. It reads dns_servers_ for the
// split case, so both callers store the new servers before they call it.
bool WgTunnel::ApplyOsRoutes(const std::vector<std::string>& routes, bool include_default,
                             std::string* err) {
  DebugLog(std::string("Wg ApplyOsRoutes begin include_default=") + (include_default ? "1" : "0") +
           " n=" + std::to_string(routes.size()));
  RemoveAllRoutesLocked();
  // Asked for before the tunnel routes: if one of those covered the peer's address and no host
  // route existed, the encrypted packets would be sent into the tunnel that produces them.
  AddHostRouteForEndpoint();
  // The route book reads each entry as the SSL tunnel's does: what a default entry is, in
  // any spelling, and what is ignored.
  for (const std::string& r : routes) {
    if (!AddTunRoute(RouteWithPrefix(r), include_default, err)) return false;
  }
  if (include_default) {
    return route_book_.HasDefault() || AddTunRoute("0.0.0.0/0", true, err);
  }
  // Split routing: the tunnel's DNS servers must be reached through it, like the routes.
  for (const std::string& server : Ipv4Servers(dns_servers_)) {
    std::string host = server + "/32";
    if (!route_book_.HasRoute(host) && !AddTunRoute(host, false, err)) return false;
  }
  return true;
}

void WgTunnel::AddHostRouteForEndpoint() {
  const RouteBook::GatewayOutcome o = route_book_.AddGatewayRoute(endpoint_, luid_);
  // A failure is kept as a warning in last_error_ and the caller goes on. When the route book made
  // no attempt, nothing is recorded.
  if (o.attempted && !Created(o.error)) {
    SetLastErrorText("endpoint host route warning [" + FormatSysError(o.error) + "]");
  }
}

void WgTunnel::RemoveAllRoutesLocked() { route_book_.RemoveAll(luid_); }

// For callers outside the class's own operations. Code that already holds op_mutex_ must use
// RemoveAllRoutesLocked, as locking twice would hang.
void WgTunnel::RemoveAllRoutes() {
  std::lock_guard<std::mutex> op(op_mutex_);
  RemoveAllRoutesLocked();
}

// Updates a running tunnel without closing the adapter. The order is MTU and address, peer,
// routes, DNS: the peer has to accept a network before the kernel starts to send its packets
// there. The first failure in the MTU, peer or route step ends the update.
bool WgTunnel::ApplyNetworkConfig(const std::vector<std::string>& dnsServers,
                                  const std::vector<std::string>& routes, int mtu,
                                  bool splitRouting, std::string* err) {
  std::lock_guard<std::mutex> op(op_mutex_);
  if (!AdapterUp()) {
    SetError("隧道未连接", err);
    return false;
  }
  DebugLog("Wg ApplyNetworkConfig begin routes=" + std::to_string(routes.size()));
  // A refused MTU or address is a failed update, not a silent one.
  if (mtu >= 1) {
    // An mtu of 0 or less means no change, and the address is then not set again either.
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

// Adds the default route on top of the present ones, without the removal that ApplyOsRoutes does,
// so existing routes keep carrying traffic. The peer's list is still rebuilt in full from routes_
// and dns_servers_, because a push replaces it.
bool WgTunnel::ApplyDefaultRouteLocked(std::string* err) {
  if (!AdapterUp()) {
    SetError("隧道未连接", err);
    return false;
  }
  DebugLog("Wg ApplyDefaultRoute begin (incremental)");
  AddHostRouteForEndpoint();
  const bool had_default = route_book_.HasDefault();
  std::vector<std::string> allowed = BuildAllowedIps(routes_, false, true);
  AppendDnsAllowedIps(dns_servers_, &allowed);
  if (!PushConfiguration(allowed, err)) return false;
  // With a default route already on the book, a repeated call just refreshes the peer's list and
  // succeeds.
  if (!had_default) {
    RouteBook::Failure f;
    const RouteBook::AddResult r = route_book_.AddTunnelRoute("0.0.0.0/0", luid_, true, &f);
    if (r == RouteBook::AddResult::kGuardRefused) {
      SetError(f.guard_error, err);
      return false;
    }
    // Here an ignored or skipped entry would be a failure as well, unlike in AddTunRoute: the
    // caller asked for exactly this route.
    if (r != RouteBook::AddResult::kAdded) {
      SetError("Wg ApplyDefaultRoute failed [" + FormatSysError(f.error) + "]", err);
      return false;
    }
  }
  DebugLog("Wg ApplyDefaultRoute done");
  if (err) err->clear();
  return true;
}

// A refusal by the system is logged and true is still returned, so DNS trouble does not fail a
// connect or an update.
bool WgTunnel::ApplyDnsGlobal(const std::vector<std::string>& dns_servers, std::string*) {
  dns_servers_ = dns_servers;
  std::vector<std::string> servers = Ipv4Servers(dns_servers);
  if (servers.empty() || !deps_.dns) return true;
  std::string dns_error;
  if (!deps_.dns->SetAdapterDns(kAdapterName, servers, &dns_error)) {
    DebugLog("Wg SetAdapterDns failed: " + dns_error);
  }
  return true;
}
