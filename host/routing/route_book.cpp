#include "host/routing/route_book.h"

#include <algorithm>

#include "host/route_guard/route_guard.h"
#include "host/routing/route_entry_text.h"
#include "platform/net/routes.h"
#include "platform/net/routes_adapter_default.h"

namespace {

namespace net = platform::net;

bool SameEntry(const RouteEntry& a, const RouteEntry& b) {
  return a.route == b.route && a.luid == b.luid && a.next_hop == b.next_hop;
}

// The route the gateway is reached by. With the tunnel as the best route, kOutsideTunnel looks
// for the longest physical match (lowest metric on a tie).
bool GatewayPathRow(net::Routes& routes, uint32_t gateway, uint32_t tunnel_index,
                    RouteBook::GatewayPath policy, net::Route* out, bool* lookup_failed) {
  platform::SysError e = routes.Best(gateway, out);
  if (e.ok() && tunnel_index != 0 && out->if_index == tunnel_index) {
    if (policy == RouteBook::GatewayPath::kNoneWhenTunnelled) return false;
    std::vector<net::Route> table;
    e = routes.List(&table);
    bool found = false;
    for (const net::Route& r : table) {
      if (r.if_index == tunnel_index || !net::InPrefix(gateway, r.destination, r.prefix)) continue;
      if (!found || r.prefix > out->prefix || (r.prefix == out->prefix && r.metric < out->metric)) {
        *out = r;
        found = true;
      }
    }
    if (e.ok() && !found) e = platform::MakeSysError(ENETUNREACH);
  }
  if (!e.ok()) *lookup_failed = true;
  return e.ok();
}

}  // namespace

RouteBook::RouteBook(Deps deps, GatewayPath gateway_path)
    : deps_(std::move(deps)), gateway_path_(gateway_path) {}

bool RouteBook::Created(const platform::SysError& e) {
  return e.ok() || e.win == platform::kErrorObjectAlreadyExists;
}

RouteBook::AddResult RouteBook::AddTunnelRoute(const std::string& text, uint64_t tunnel_luid,
                                               bool default_wanted, Failure* failure) {
  Failure ignored;
  Failure& f = failure ? *failure : ignored;
  const RouteEntryReading reading = ReadRouteEntry(text);
  switch (reading.kind) {
    case RouteEntryKind::kIgnored:
      return AddResult::kIgnored;
    case RouteEntryKind::kBadText:
      f.text_error = reading.error;
      return AddResult::kBadText;
    case RouteEntryKind::kDefault:
      if (!default_wanted) return AddResult::kSkippedDefault;
      break;
    case RouteEntryKind::kNetwork:
      break;
  }
  // The kernel takes a route only as its network, and the removal must name the same one.
  const net::Ipv4Prefix p = reading.network;
  const uint32_t if_index = net::IndexFromLuid(tunnel_luid);
  // Entries that name the same network are one route, added and removed once.
  const bool known = std::any_of(kept_.begin(), kept_.end(), [&](const Kept& k) {
    return !k.gateway && k.prefix == p && k.entry.luid == tunnel_luid;
  });
  if (known) return AddResult::kAdded;
  if (p.IsDefault()) {
    if (!deps_.guard->EnsureSnapshot(tunnel_luid, &physical_default_, &f.guard_error)) {
      return AddResult::kGuardRefused;
    }
    f.error = net::AddAdapterDefaultRoute(*deps_.routes, if_index, kTunnelMetric);
  } else {
    net::Route r;
    r.destination = p.address;
    r.prefix = p.prefix;
    r.if_index = if_index;
    r.metric = kTunnelMetric;
    f.error = deps_.routes->Add(r);
  }
  if (!Created(f.error)) return AddResult::kSystemRefused;
  kept_.push_back(Kept{RouteEntry{text, tunnel_luid, "0.0.0.0"}, p, false});
  return AddResult::kAdded;
}

RouteBook::GatewayOutcome RouteBook::AddGatewayRoute(const std::string& gateway_ip,
                                                     uint64_t tunnel_luid) {
  GatewayOutcome out;
  uint32_t dst = 0;
  if (!deps_.routes || gateway_ip.empty() || !net::ParseIpv4(gateway_ip, &dst)) return out;
  net::Route host;
  if (!GatewayPathRow(*deps_.routes, dst, net::IndexFromLuid(tunnel_luid), gateway_path_, &host,
                      &out.lookup_failed)) {
    return out;
  }
  out.attempted = true;
  // The path's row with only the destination and the metric replaced: interface, next hop
  // and preferred source stay as the kernel chose them.
  host.destination = dst;
  host.prefix = 32;
  host.metric = kGatewayMetric;
  host.protocol = 0;
  out.if_index = host.if_index;
  out.entry = RouteEntry{gateway_ip + "/32", net::LuidFromIndex(host.if_index),
                         net::Ipv4Text(host.gateway)};
  const bool known = std::any_of(kept_.begin(), kept_.end(), [&](const Kept& k) {
    return k.gateway && SameEntry(k.entry, out.entry);
  });
  // Recorded before it exists: a kill between the two must not leave an unrecorded route.
  if (!known && deps_.gatewayRoute) deps_.gatewayRoute(out.entry, kGatewayMetric, true);
  out.error = deps_.routes->Add(host);
  if (known) return out;
  if (Created(out.error)) {
    kept_.push_back(Kept{out.entry, net::Ipv4Prefix{dst, 32}, true});
  } else if (deps_.gatewayRoute) {
    deps_.gatewayRoute(out.entry, kGatewayMetric, false);
  }
  return out;
}

void RouteBook::RemoveAll(uint64_t tunnel_luid) {
  for (const Kept& k : kept_) {
    if (k.gateway) continue;
    const uint64_t luid = k.entry.luid ? k.entry.luid : tunnel_luid;
    const uint32_t if_index = net::IndexFromLuid(luid);
    // Without an adapter its routes went with it; an index of 0 would match any interface.
    if (if_index == 0) continue;
    if (k.prefix.IsDefault()) {
      net::DeleteAdapterDefaultRoute(*deps_.routes, if_index, kTunnelMetric);
      continue;
    }
    net::Route r;
    r.destination = k.prefix.address;
    r.prefix = k.prefix.prefix;
    r.if_index = if_index;
    r.metric = kTunnelMetric;
    deps_.routes->Delete(r);
  }
  for (const Kept& k : kept_) {
    if (!k.gateway) continue;
    net::Route r;
    r.destination = k.prefix.address;
    r.prefix = 32;
    r.if_index = net::IndexFromLuid(k.entry.luid);
    if (!net::ParseIpv4(k.entry.next_hop, &r.gateway)) r.gateway = 0;
    r.metric = kGatewayMetric;
    deps_.routes->Delete(r);
    // Forgotten after it is gone, for the same reason it was recorded before it existed.
    if (deps_.gatewayRoute) deps_.gatewayRoute(k.entry, kGatewayMetric, false);
  }
  kept_.clear();
  ReleaseGuard();
}

void RouteBook::ReleaseGuard() {
  if (deps_.guard) deps_.guard->RestoreAndForget(&physical_default_);
}

bool RouteBook::HasRoute(const std::string& text) const {
  return std::any_of(kept_.begin(), kept_.end(),
                     [&](const Kept& k) { return k.entry.route == text; });
}

bool RouteBook::HasDefault() const {
  return std::any_of(kept_.begin(), kept_.end(),
                     [](const Kept& k) { return !k.gateway && k.prefix.IsDefault(); });
}

std::vector<RouteEntry> RouteBook::Entries() const {
  std::vector<RouteEntry> out;
  for (const Kept& k : kept_) out.push_back(k.entry);
  return out;
}
