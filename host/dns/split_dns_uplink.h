// Interfaces the relay sends through: the physical uplink for the domestic resolver and the
// tunnel adapter for the tunnel's DNS servers.
#pragma once

#include <cstdint>
#include <set>
#include <string>

struct PhysicalUplink {
  std::string address;  // dotted IPv4
  uint32_t ifIndex = 0;
  std::string name;
};

// Interfaces named in /proc/net/route text that carry a route via a gateway.
std::set<std::string> InterfacesWithGateway(const std::string& procNetRoute);

// Whether an interface may serve as the physical uplink by its name: not a tunnel adapter
// ("Dravik"), not loopback, not the host-only "vEthernet (Default Switch)".
bool IsUplinkCandidateName(const std::string& name);

// The first interface that is up, not loopback, passes IsUplinkCandidateName, has a
// gateway and an IPv4 address outside 127/8. False with the reason in `err`.
bool FindPhysicalUplink(PhysicalUplink* out, std::string* err);

// Index of the first interface whose name holds `adapter`, or 0.
uint32_t FindTunnelIfIndex(const std::string& adapter);
