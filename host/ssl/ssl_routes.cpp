// The tunnel's routes: the host route that keeps the gateway on the physical path, the split
// routes or the full tunnel on "DravikSSL", and their removal.
#include <algorithm>

#include "host/debug_log.h"
#include "host/ssl/ssl_format.h"
#include "host/ssl/ssl_tunnel.h"
#include "host/route_guard/physical_default.h"
#include "platform/net/ipv4.h"
#include "platform/net/routes.h"
#include "platform/net/routes_adapter_default.h"

namespace {

using platform::net::Ipv4Prefix;
using platform::net::Route;

constexpr const char* kDefaultText = "0.0.0.0/0";

bool AddedOk(const platform::SysError& e) {
  return e.ok() || e.win == platform::kErrorObjectAlreadyExists;
}

// A route on the adapter; a default goes on as the /1 pair so the physical default stays.
platform::SysError AddOnAdapter(platform::net::Routes& routes, const Ipv4Prefix& p,
                                uint32_t ifIndex) {
  if (p.IsDefault()) return platform::net::AddAdapterDefaultRoute(routes, ifIndex, 0);
  Route r;
  r.destination = p.address;
  r.prefix = p.prefix;
  r.if_index = ifIndex;
  return routes.Add(r);
}

}  // namespace

bool SslTunnel::AddTunRoute(const std::string& text, bool includeDefault, std::string* err) {
  Ipv4Prefix p;
  if (!platform::net::ParseRouteText(text, &p)) {
    SetError(err, "invalid route text " + text);
    return false;
  }
  if (p.IsDefault()) {
    if (!includeDefault) return true;
    std::string why;
    if (!PhysicalDefault::EnsureSnapshot(adapter_luid_, &physical_default_, &why)) {
      SetError(err, why);
      return false;
    }
  }
  platform::SysError e =
      AddOnAdapter(*platform_.routes, p, platform::net::IndexFromLuid(adapter_luid_));
  if (!AddedOk(e)) {
    SetError(err, "route add failed for " + text + " " + FormatHex32(e.win));
    return false;
  }
  route_entries_.push_back(RouteEntry{text, adapter_luid_, "0.0.0.0"});
  return true;
}

void SslTunnel::DeleteTunRoute(const RouteEntry& entry) {
  Ipv4Prefix p;
  if (!platform::net::ParseRouteText(entry.route, &p)) return;
  const uint32_t ifIndex = platform::net::IndexFromLuid(entry.luid ? entry.luid : adapter_luid_);
  if (p.IsDefault()) {
    platform::net::DeleteAdapterDefaultRoute(*platform_.routes, ifIndex);
    return;
  }
  Route r;
  r.destination = p.address;
  r.prefix = p.prefix;
  r.if_index = ifIndex;
  if (!platform::net::ParseIpv4(entry.next_hop, &r.gateway)) r.gateway = 0;
  platform_.routes->Delete(r);
  // Only the gateway's host route is recorded; forgetting any other is a no-op.
  if (r.prefix == 32 && platform_.gatewayRoute) platform_.gatewayRoute(entry, 0, false);
}

bool SslTunnel::RemoveAllRoutes() {
  const std::string endpoint = server_ip_.empty() ? "" : server_ip_ + "/32";
  std::vector<RouteEntry> last;
  for (const RouteEntry& e : route_entries_) {
    if (!endpoint.empty() && e.route == endpoint) {
      last.push_back(e);
    } else {
      DeleteTunRoute(e);
    }
  }
  for (const RouteEntry& e : last) DeleteTunRoute(e);
  route_entries_.clear();
  PhysicalDefault::RestoreAndForget(&physical_default_);
  return true;
}

bool SslTunnel::AddHostRouteForEndpoint() {
  if (server_ip_.empty()) return true;
  uint32_t dst = 0;
  if (!platform::net::ParseIpv4(server_ip_, &dst)) return true;
  const uint32_t tunIndex = platform::net::IndexFromLuid(adapter_luid_);
  Route best;
  platform::SysError e = platform_.routes->Best(dst, &best);
  if (e.ok() && tunIndex != 0 && best.if_index == tunIndex) {
    // Our own adapter carries the gateway's address (a full tunnel): the host route must
    // go the way the gateway is reached outside the tunnel, the longest physical match.
    std::vector<Route> table;
    e = platform_.routes->List(&table);
    bool found = false;
    for (const Route& r : table) {
      if (r.if_index == tunIndex || !platform::net::InPrefix(dst, r.destination, r.prefix))
        continue;
      if (!found || r.prefix > best.prefix || (r.prefix == best.prefix && r.metric < best.metric)) {
        best = r;
        found = true;
      }
    }
    if (e.ok() && !found) e = platform::MakeSysError(ENETUNREACH);
  }
  if (!e.ok()) {
    DebugLog("AddHostRouteForEndpoint best route lookup failed for " + server_ip_);
    return true;
  }
  Route host = best;
  host.destination = dst;
  host.prefix = 32;
  host.protocol = 0;
  const RouteEntry entry{server_ip_ + "/32", platform::net::LuidFromIndex(host.if_index),
                         platform::net::Ipv4Text(host.gateway)};
  const bool known = std::any_of(route_entries_.begin(), route_entries_.end(),
                                 [&](const RouteEntry& r) { return r.route == entry.route; });
  // Recorded before it exists: a kill between the two must not leave an unrecorded route.
  if (!known && platform_.gatewayRoute) platform_.gatewayRoute(entry, host.metric, true);
  e = platform_.routes->Add(host);
  DebugLog("AddHostRouteForEndpoint " + entry.route + " ifLuid=" + std::to_string(entry.luid) +
           " ifIndex=" + std::to_string(host.if_index) + " result=" + FormatHex32(e.win));
  if (known) return true;
  if (AddedOk(e)) {
    route_entries_.push_back(entry);
  } else if (platform_.gatewayRoute) {
    platform_.gatewayRoute(entry, host.metric, false);
  }
  return true;
}

bool SslTunnel::EnsureEndpointRoute(std::string*) {
  std::lock_guard<std::recursive_mutex> lock(route_mutex_);
  return AddHostRouteForEndpoint();
}

bool SslTunnel::ApplyOsRoutes(bool includeDefault, std::string* err) {
  std::lock_guard<std::recursive_mutex> lock(route_mutex_);
  DebugLog(std::string("ApplyOsRoutes begin include_default=") + (includeDefault ? "1" : "0") +
           " routes=" + std::to_string(routes_.size()));
  AddHostRouteForEndpoint();
  RemoveAllRoutes();
  AddHostRouteForEndpoint();
  for (const std::string& r : routes_) {
    if (!AddTunRoute(r, includeDefault, err)) return false;
  }
  if (split_routing_) {
    for (const std::string& d : dns_servers_) {
      if (d.empty()) continue;
      const std::string text = d + "/32";
      if (std::any_of(route_entries_.begin(), route_entries_.end(),
                      [&](const RouteEntry& e) { return e.route == text; }))
        continue;
      std::string ignored;
      if (AddTunRoute(text, false, &ignored)) {
        DebugLog("ApplyOsRoutes DNS host route " + text);
      } else {
        DebugLog("ApplyOsRoutes DNS host route failed (non-fatal) " + text);
      }
    }
  } else if (includeDefault) {
    std::string ignored;
    AddTunRoute(kDefaultText, true, &ignored);
  }
  DebugLog("ApplyOsRoutes done added=" + std::to_string(route_entries_.size()));
  return true;
}

bool SslTunnel::ApplyNetworkConfig(const std::vector<std::string>& dnsServers,
                                   const std::vector<std::string>& routes, int mtu,
                                   bool splitRouting, std::string* err) {
  DebugLog("ApplyNetworkConfig begin routes=" + std::to_string(routes.size()) +
           " split=" + (splitRouting ? "1" : "0") + " mtu=" + std::to_string(mtu));
  {
    std::lock_guard<std::recursive_mutex> lock(route_mutex_);
    dns_servers_ = dnsServers;
    routes_ = routes;
    if (mtu > 0) mtu_ = mtu;
    split_routing_ = splitRouting;
  }
  bool ok = ApplyOsRoutes(!splitRouting, err);
  {
    std::lock_guard<std::recursive_mutex> lock(route_mutex_);
    if (!(splitRouting && UpdateRunningRelayCidrs())) ApplyDns(err);
  }
  DebugLog(std::string("ApplyNetworkConfig done ok=") + (ok ? "1" : "0"));
  return ok;
}

bool SslTunnel::ApplyDefaultRoute(std::string* err) {
  bool wasSplit = false;
  {
    std::lock_guard<std::recursive_mutex> lock(route_mutex_);
    if (split_routing_) {
      DebugLog("ApplyDefaultRoute forcing full tunnel (was split_routing)");
      split_routing_ = false;
      wasSplit = true;
    }
    DebugLog("ApplyDefaultRoute begin (incremental, no clear)");
    bool present = std::any_of(route_entries_.begin(), route_entries_.end(),
                               [](const RouteEntry& e) {
                                 Ipv4Prefix p;
                                 return platform::net::ParseRouteText(e.route, &p) && p.IsDefault();
                               });
    if (present) {
      DebugLog("ApplyDefaultRoute already present");
    } else {
      if (adapter_luid_ == 0) {
        SetError(err, "ApplyDefaultRoute: no TUN LUID");
        return false;
      }
      std::string why;
      if (!PhysicalDefault::EnsureSnapshot(adapter_luid_, &physical_default_, &why)) {
        SetError(err, why);
        return false;
      }
      platform::SysError e = AddOnAdapter(*platform_.routes, Ipv4Prefix{0, 0},
                                          platform::net::IndexFromLuid(adapter_luid_));
      if (!AddedOk(e)) {
        SetError(err, "ApplyDefaultRoute route add failed " + FormatHex32(e.win));
        return false;
      }
      route_entries_.push_back(RouteEntry{kDefaultText, adapter_luid_, "0.0.0.0"});
      DebugLog("ApplyDefaultRoute done");
    }
  }
  if (wasSplit) {
    std::lock_guard<std::recursive_mutex> lock(route_mutex_);
    ClearSplitDns();
    ApplyDnsGlobal(err);
    DebugLog("ApplyDefaultRoute DNS switched to global");
  }
  return true;
}
