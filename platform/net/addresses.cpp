/*
 * Decides whether a gateway can be reached directly through a link, by testing it against the
 * prefixes of that link's addresses.
 */
#include "platform/net/addresses.h"

#include "platform/net/ipv4.h"

namespace platform::net {

bool GatewayIsConnected(const std::vector<Address>& addrs, uint32_t if_index, uint32_t gateway) {
  if (gateway == 0) return false;
  for (const Address& a : addrs) {
    // The link's own address is no proof of a neighbour, so it is skipped.
    if (a.if_index != if_index || a.address == gateway) continue;
    if (a.prefix < 32 && InPrefix(gateway, a.address, a.prefix)) return true;
  }
  return false;
}

}  // namespace platform::net
