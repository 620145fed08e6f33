// Interfaces the relay sends through: the physical uplink for the domestic resolver and the
// tunnel adapter for the tunnel's DNS servers.
#pragma once

#include <cstdint>
#include <string>

namespace platform::net {
class Routes;
class Links;
class Addresses;
}  // namespace platform::net

struct PhysicalUplink {
  std::string address;  // dotted IPv4
  uint32_t ifIndex = 0;
  std::string name;
};

// Whether an interface may serve as the physical uplink by its name: not a tunnel adapter
// ("Dravik").
bool IsUplinkCandidateName(const std::string& name);

// The first link that is up, not loopback, passes IsUplinkCandidateName, carries a route via
// a gateway and has an IPv4 address outside 127/8. False with the reason in `err`.
bool FindPhysicalUplink(PhysicalUplink* out, std::string* err);
bool FindPhysicalUplinkOn(platform::net::Routes& routes, platform::net::Links& links,
                          platform::net::Addresses& addresses, PhysicalUplink* out,
                          std::string* err);

// Index of the first interface whose name holds `adapter`, or 0.
uint32_t FindTunnelIfIndex(const std::string& adapter);
