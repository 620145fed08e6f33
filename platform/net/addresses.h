// IPv4 addresses on links.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/sys_error.h"

namespace platform::net {

struct Address {
  uint32_t if_index = 0;
  uint32_t address = 0;  // network order
  uint8_t prefix = 32;
};

class Addresses {
 public:
  virtual ~Addresses() = default;
  // IPv4 addresses of every link (if_index 0) or of one.
  virtual SysError List(uint32_t if_index, std::vector<Address>* out) = 0;
  // EEXIST (5010) when the address is already on the link.
  virtual SysError Add(const Address& a) = 0;
  virtual SysError Delete(const Address& a) = 0;
};

// True when gateway lies in a prefix of an address on if_index (a connected network).
bool GatewayIsConnected(const std::vector<Address>& addrs, uint32_t if_index, uint32_t gateway);

}  // namespace platform::net
