/*
 * Finds the interfaces for the two upstream sides. FindPhysicalUplink gives the system's tables to
 * FindPhysicalUplinkOn, which joins links, routes and addresses by interface index;
 * FindTunnelIfIndex goes by name alone.
 */
#include "host/dns/split_dns_uplink.h"

#include <net/if.h>

#include <algorithm>
#include <vector>

#include "platform/net/addresses_linux.h"
#include "platform/net/ipv4.h"
#include "platform/net/links_linux.h"
#include "platform/net/routes_linux.h"

bool IsUplinkCandidateName(const std::string& name) {
  // Matches anywhere in the name and minds case.
  return name.find("Dravik") == std::string::npos;
}

bool FindPhysicalUplinkOn(platform::net::Routes& routes, platform::net::Links& links,
                          platform::net::Addresses& addresses, PhysicalUplink* out,
                          std::string* err) {
  std::vector<platform::net::Route> table;
  std::vector<platform::net::Link> all;
  std::vector<platform::net::Address> addrs;
  // All three lists are needed, so one failure ends the search with `out` untouched.
  if (!links.List(&all).ok() || !routes.List(&table).ok() || !addresses.List(0, &addrs).ok()) {
    if (err) *err = "interface list failed";
    return false;
  }
  for (const platform::net::Link& l : all) {
    if (!l.admin_up || l.loopback || !IsUplinkCandidateName(l.name)) continue;
    // A link with only directly connected routes, such as a local bridge, has no gateway and is
    // passed over.
    const bool viaGateway = std::any_of(table.begin(), table.end(), [&](const auto& r) {
      return r.if_index == l.index && r.gateway != 0;
    });
    if (!viaGateway) continue;
    for (const platform::net::Address& a : addrs) {
      if (a.if_index != l.index) continue;
      const std::string text = platform::net::Ipv4Text(a.address);
      if (text.rfind("127.", 0) == 0) continue;
      out->address = text;
      out->ifIndex = l.index;
      out->name = l.name;
      // The first match in list order wins; route metrics aren't compared.
      return true;
    }
  }
  if (err) *err = "no physical IPv4 uplink for domestic DNS";
  return false;
}

bool FindPhysicalUplink(PhysicalUplink* out, std::string* err) {
  return FindPhysicalUplinkOn(platform::net::SystemRoutes(), platform::net::SystemLinks(),
                              platform::net::SystemAddresses(), out, err);
}

uint32_t FindTunnelIfIndex(const std::string& adapter) {
  // An empty string is found in every name, so it would pick the first interface.
  if (adapter.empty()) return 0;
  struct if_nameindex* names = if_nameindex();
  if (!names) return 0;
  uint32_t index = 0;
  // The array ends with an entry of index 0 and a null name.
  for (struct if_nameindex* n = names; n->if_index != 0 && n->if_name; ++n) {
    if (std::string(n->if_name).find(adapter) != std::string::npos) {
      index = n->if_index;
      break;
    }
  }
  // The array belongs to the caller, and the loop leaves by break so that this runs after a match
  // too.
  if_freenameindex(names);
  return index;
}
