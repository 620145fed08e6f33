// IPv4 addresses over rtnetlink.
#pragma once

#include "platform/net/addresses.h"

namespace platform::net {

// Has no fields of its own: each call sends a new request to the kernel.
class LinuxAddresses : public Addresses {
 public:
  SysError List(uint32_t if_index, std::vector<Address>* out) override;
  SysError Add(const Address& a) override;
  SysError Delete(const Address& a) override;
};

// One shared instance, created on first use.
Addresses& SystemAddresses();

}  // namespace platform::net
