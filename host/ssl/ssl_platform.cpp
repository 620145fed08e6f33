// The tunnel's system seams on Linux.
#include "host/ssl/ssl_tunnel.h"
#include "host/debug_log.h"
#include "host/dns/split_dns_system.h"
#include "host/routing/gateway_route_record.h"
#include "platform/net/addresses_linux.h"
#include "platform/net/routes_linux.h"

namespace {
// The route layer's system instances are stateless and live for the process.
template <typename T>
std::shared_ptr<T> Unowned(T& t) {
  return std::shared_ptr<T>(&t, [](T*) {});
}
}  // namespace

SslTunnel::Deps SslTunnel::Deps::Linux() {
  Deps p;
  p.tun = platform::tun::MakeLinuxDriver({.offloads = true, .log = DebugLog});
  p.routes = Unowned(platform::net::SystemRoutes());
  p.addresses = Unowned(platform::net::SystemAddresses());
  p.dns = &HostSystemDns();
  p.gatewayRoute = [](const RouteEntry& e, uint32_t metric, bool added) {
    SystemGatewayRouteRecord().Note(e, metric, added);
  };
  return p;
}
