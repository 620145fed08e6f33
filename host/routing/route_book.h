// The routes a tunnel puts on the system and takes away again: its routes on the adapter (a
// "0.0.0.0/0" as the /1 pair, only once the guard holds the physical default), the host route
// that keeps the gateway on the physical path, and one removal pass for all of them. Both
// tunnels keep one book each; the caller serialises the calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/route_guard/route_guard.h"
#include "host/routing/route_entry.h"
#include "platform/net/ipv4.h"
#include "platform/sys_error.h"

namespace platform::net {
class Routes;
}  // namespace platform::net

class RouteBook {
 public:
  // Routes on the adapter win by being more specific than the physical ones; the gateway's
  // host route must win over everything.
  static constexpr uint32_t kTunnelMetric = 5;
  static constexpr uint32_t kGatewayMetric = 1;

  struct Deps {
    platform::net::Routes* routes = nullptr;
    RouteGuard* guard = nullptr;
    // Told of each host route to the gateway before it is added and after it is removed, so a
    // killed run's can be repaired (GatewayRouteRecord on the real system).
    std::function<void(const RouteEntry& entry, uint32_t metric, bool added)> gatewayRoute;
  };

  // Where the gateway's host route goes when the best route to it is the tunnel itself.
  enum class GatewayPath {
    kOutsideTunnel,      // the longest physical match
    kNoneWhenTunnelled,  // no host route: the tunnel is meant to carry it
  };

  enum class AddResult {
    kAdded,            // on the system (or there already) and recorded, now or before
    kIgnored,          // empty or IPv6: nothing to do
    kSkippedDefault,   // a default entry while the default is not wanted
    kBadText,          // `text_error` says why
    kGuardRefused,     // `guard_error` holds the guard's text
    kSystemRefused,    // `error` holds the system's
  };
  struct Failure {
    platform::net::RouteTextError text_error = platform::net::RouteTextError::kNone;
    std::string guard_error;
    platform::SysError error;
  };

  struct GatewayOutcome {
    bool attempted = false;     // false: no gateway address, or nothing to do
    bool lookup_failed = false; // no route to the gateway was found
    RouteEntry entry;
    uint32_t if_index = 0;
    platform::SysError error;
  };

  RouteBook(Deps deps, GatewayPath gateway_path);

  // Puts what the route entry `text` names (ReadRouteEntry: its network, or the default route
  // when wanted) on the adapter `tunnel_luid` and records it under `text`; a network already
  // recorded there is neither added nor recorded again.
  AddResult AddTunnelRoute(const std::string& text, uint64_t tunnel_luid, bool default_wanted,
                           Failure* failure);
  // The gateway's host route; recorded before it exists and forgotten if refused.
  GatewayOutcome AddGatewayRoute(const std::string& gateway_ip, uint64_t tunnel_luid);
  // Tunnel routes in the order they went on, then the gateway's host route, then the guard
  // gives back what it held. Safe to run twice.
  void RemoveAll(uint64_t tunnel_luid);

  // The guard gives back what it holds, while the routes stay recorded (their adapter went).
  void ReleaseGuard();
  // Anything recorded or held that a removal pass would take away.
  bool HoldsAnything() const { return !kept_.empty() || physical_default_.valid; }
  bool HasRoute(const std::string& text) const;
  bool HasDefault() const;
  std::vector<RouteEntry> Entries() const;

  // A route add that found the same route already there counts as done.
  static bool Created(const platform::SysError& e);

 private:
  struct Kept {
    RouteEntry entry;
    platform::net::Ipv4Prefix prefix;
    bool gateway = false;
  };
  Deps deps_;
  GatewayPath gateway_path_;
  std::vector<Kept> kept_;
  PhysicalDefaultSnapshot physical_default_{};
};
