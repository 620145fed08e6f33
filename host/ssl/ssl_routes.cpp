// The tunnel's routes: the host route that keeps the gateway on the physical path, the split
// routes or the full tunnel on "DravikSSL", and their removal.
#include "host/debug_log.h"
#include "host/log_text.h"
#include "host/ssl/ssl_format.h"
#include "host/ssl/ssl_tunnel.h"
#include "platform/sys_error.h"

namespace {

constexpr const char* kDefaultText = "0.0.0.0/0";

}  // namespace

bool SslTunnel::AddTunRoute(const std::string& text, bool includeDefault, std::string* err) {
  RouteBook::Failure f;
  switch (route_book_.AddTunnelRoute(text, adapter_luid_, includeDefault, &f)) {
    case RouteBook::AddResult::kAdded:
    case RouteBook::AddResult::kIgnored:
      return true;
    case RouteBook::AddResult::kSkippedDefault:
      DebugLog("ApplyOsRoutes default route entry left out (split routing): " + LogText(text));
      return true;
    case RouteBook::AddResult::kBadText:
      // An entry that does not parse is a route the tunnel cannot add: the same words, with the
      // code the system gives a row it cannot take.
      SetError(err, "route add failed for " + text + " " +
                        FormatHex32(platform::kErrorInvalidParameter));
      return false;
    case RouteBook::AddResult::kGuardRefused:
      SetError(err, f.guard_error);
      return false;
    case RouteBook::AddResult::kSystemRefused:
      break;
  }
  SetError(err, "route add failed for " + text + " " + FormatHex32(f.error.win));
  return false;
}

void SslTunnel::RemoveAllRoutes() { route_book_.RemoveAll(adapter_luid_); }

void SslTunnel::AddHostRouteForEndpoint() {
  const RouteBook::GatewayOutcome o = route_book_.AddGatewayRoute(server_ip_, adapter_luid_);
  if (o.lookup_failed) {
    DebugLog("AddHostRouteForEndpoint best route lookup failed for " + server_ip_);
  } else if (o.attempted) {
    DebugLog("AddHostRouteForEndpoint " + o.entry.route + " ifLuid=" + std::to_string(o.entry.luid) +
             " ifIndex=" + std::to_string(o.if_index) + " result=" + FormatHex32(o.error.win));
  }
}

void SslTunnel::EnsureEndpointRoute() {
  std::lock_guard<std::recursive_mutex> lock(route_mutex_);
  AddHostRouteForEndpoint();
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
      // IPv4 only, as the routes.
      if (d.empty() || d.find(':') != std::string::npos) continue;
      const std::string text = d + "/32";
      if (route_book_.HasRoute(text)) continue;
      std::string ignored;
      if (AddTunRoute(text, false, &ignored)) {
        DebugLog("ApplyOsRoutes DNS host route " + LogText(text));
      } else {
        DebugLog("ApplyOsRoutes DNS host route failed (non-fatal) " + LogText(text));
      }
    }
  } else if (includeDefault) {
    std::string ignored;
    AddTunRoute(kDefaultText, true, &ignored);
  }
  DebugLog("ApplyOsRoutes done added=" + std::to_string(route_book_.Entries().size()));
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
    // A relay that cannot listen is logged there; its reason must not stand in for a route
    // failure in the reply.
    std::string dnsWhy;
    std::lock_guard<std::recursive_mutex> lock(route_mutex_);
    if (!(splitRouting && UpdateRunningRelayCidrs())) ApplyDns(&dnsWhy);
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
    if (route_book_.HasDefault()) {
      DebugLog("ApplyDefaultRoute already present");
    } else {
      if (adapter_luid_ == 0) {
        SetError(err, "ApplyDefaultRoute: no TUN LUID");
        return false;
      }
      RouteBook::Failure f;
      const RouteBook::AddResult r = route_book_.AddTunnelRoute(kDefaultText, adapter_luid_, true, &f);
      if (r == RouteBook::AddResult::kGuardRefused) {
        SetError(err, f.guard_error);
        return false;
      }
      if (r != RouteBook::AddResult::kAdded) {
        SetError(err, "ApplyDefaultRoute route add failed " + FormatHex32(f.error.win));
        return false;
      }
      DebugLog("ApplyDefaultRoute done");
    }
  }
  if (wasSplit) {
    std::lock_guard<std::recursive_mutex> lock(route_mutex_);
    // resolv.conf goes from the relay straight to the tunnel's servers, and lookups the
    // relay took are still answered: a lookup just after connect must not find nobody.
    if (split_dns_relay_ && split_dns_relay_->HandOver([this] { return SetGlobalDns(); })) {
      split_dns_relay_.reset();
    } else {
      ClearSplitDns();
      ApplyDnsGlobal(err);
    }
    DebugLog("ApplyDefaultRoute DNS switched to global");
  }
  return true;
}
