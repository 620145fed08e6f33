// The real system behind WgTunnel: wireguard-go, rtnetlink, resolv.conf, ICMP sockets and the
// default-route guard.
#include <netdb.h>
#include <arpa/inet.h>

#include "host/dns/split_dns_system.h"
#include "host/routing/gateway_route_record.h"
#include "host/route_guard/physical_default.h"
#include "host/wireguard/wg_tunnel.h"
#include "platform/net/addresses_linux.h"
#include "platform/net/icmp_echo.h"
#include "platform/net/links_linux.h"
#include "platform/net/routes_linux.h"
#include "platform/wireguard/wireguard_go.h"

namespace {

class SystemGuard : public WgDefaultRouteGuard {
 public:
  bool EnsureSnapshot(uint64_t tunnel_luid, PhysicalDefaultSnapshot* snapshot,
                      std::string* err) override {
    return PhysicalDefault::EnsureSnapshot(tunnel_luid, snapshot, err);
  }
  void RestoreAndForget(PhysicalDefaultSnapshot* snapshot) override {
    PhysicalDefault::RestoreAndForget(snapshot);
  }
};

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

struct RealParts {
  platform::wireguard::WireguardGoDriver driver;
  platform::net::LinuxIcmpEcho icmp;
  SystemGuard guard;
};

}  // namespace

WgTunnel::WgTunnel() {
  auto parts = std::make_shared<RealParts>();
  sys_.driver = &parts->driver;
  sys_.routes = &platform::net::SystemRoutes();
  sys_.links = &platform::net::SystemLinks();
  sys_.addresses = &platform::net::SystemAddresses();
  sys_.dns = &HostSystemDns();
  sys_.icmp = &parts->icmp;
  sys_.guard = &parts->guard;
  sys_.resolve = ResolveIpv4;
  sys_.gatewayRoute = [](const RouteEntry& entry, uint32_t metric, bool added) {
    if (added) {
      GatewayRouteRecord::Record(entry, metric);
    } else {
      GatewayRouteRecord::Forget(entry);
    }
  };
  owned_ = std::move(parts);
}
