// Links over rtnetlink.
#pragma once

#include "platform/net/links.h"

namespace platform::net {

// Has no fields; each call sends its own request, so results reflect the kernel's state at that
// moment.
class LinuxLinks : public Links {
 public:
  SysError List(std::vector<Link>* out) override;
  SysError ByName(const std::string& name, Link* out) override;
  SysError ByIndex(uint32_t index, Link* out) override;
  SysError SetUp(uint32_t index, bool up) override;
  SysError SetMtu(uint32_t index, uint32_t mtu) override;
  SysError Remove(uint32_t index) override;
};

// One shared instance, created on first use.
Links& SystemLinks();

}  // namespace platform::net
