// The real system behind WgTunnel: wireguard-go, rtnetlink, resolv.conf, ICMP sockets and the
// default-route guard.
#include <netdb.h>
#include <arpa/inet.h>

#include "host/dns/split_dns_system.h"
#include "host/routing/gateway_route_record.h"
#include "host/wireguard/wg_tunnel.h"
#include "platform/net/addresses_linux.h"
#include "platform/net/icmp_echo.h"
#include "platform/net/links_linux.h"
#include "platform/net/routes_linux.h"
#include "platform/wireguard/wireguard_go.h"

namespace {

// The AF_INET hint limits the answers to IPv4, which is what makes the cast to sockaddr_in valid.
// The first answer is taken, and its text is copied to buf before the list is freed.
bool ResolveIpv4(const std::string& host, std::string* ipv4) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result) return false;
  char buf[INET_ADDRSTRLEN] = {};
  const auto* sa = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
  bool ok = inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf) != nullptr;
  freeaddrinfo(result);
  if (ok) *ipv4 = buf;
  return ok;
}

// The parts that Deps points into and that need an owner; the others come as references from
// functions.
struct RealParts {
  platform::wireguard::WireguardGoDriver driver;
  platform::net::LinuxIcmpEcho icmp;
};

}  // namespace

WgTunnel::Deps WgTunnel::Deps::Linux() {
  auto parts = std::make_shared<RealParts>();
  WgTunnel::Deps sys;
  sys.driver = &parts->driver;
  sys.routes = &platform::net::SystemRoutes();
  sys.links = &platform::net::SystemLinks();
  sys.addresses = &platform::net::SystemAddresses();
  sys.dns = &HostSystemDns();
  sys.icmp = &parts->icmp;
  sys.guard = &SystemRouteGuard();
  sys.resolve = ResolveIpv4;
  sys.gatewayRoute = [](const RouteEntry& e, uint32_t metric, bool added) {
    SystemGatewayRouteRecord().Note(e, metric, added);
  };
  // Moving the shared_ptr does not move the RealParts object, so the driver and icmp pointers
  // taken above stay valid for as long as a copy of Deps lives.
  sys.owned = std::move(parts);
  return sys;
}
