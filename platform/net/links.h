// Network links (interfaces): look-up by name and index, state, MTU.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sys_error.h"

namespace platform::net {

struct Link {
  uint32_t index = 0;
  std::string name;
  bool admin_up = false;   // IFF_UP
  bool running = false;    // IFF_RUNNING (carrier / operational)
  uint32_t mtu = 0;
  bool loopback = false;   // IFF_LOOPBACK
};

class Links {
 public:
  virtual ~Links() = default;
  virtual SysError List(std::vector<Link>* out) = 0;
  // ENODEV (1168) when there is no such link.
  virtual SysError ByName(const std::string& name, Link* out) = 0;
  virtual SysError ByIndex(uint32_t index, Link* out) = 0;
  virtual SysError SetUp(uint32_t index, bool up) = 0;
  virtual SysError SetMtu(uint32_t index, uint32_t mtu) = 0;
  // Deletes the link (an adapter a killed run left behind).
  virtual SysError Remove(uint32_t) { return MakeSysError(EOPNOTSUPP); }
};

}  // namespace platform::net
