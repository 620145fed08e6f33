// One ICMP echo to an IPv4 address. Only an echo reply from that address counts as an
// answer: ICMP errors (unreachable, time exceeded) mean the address did not answer.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "platform/sys_error.h"

namespace platform::net {

class IcmpEcho {
 public:
  virtual ~IcmpEcho() = default;
  // True when an echo reply came back within the time-out. On false, `error` says why:
  // WSAETIMEDOUT-like for no answer, the socket's error for a refused send or an ICMP error.
  virtual bool Echo(in_addr target, int timeout_ms, SysError* error) = 0;
};

// ICMP datagram socket ("ping socket"); a raw socket where ping sockets are not allowed
// (net.ipv4.ping_group_range). 32 zero bytes of payload.
class LinuxIcmpEcho : public IcmpEcho {
 public:
  bool Echo(in_addr target, int timeout_ms, SysError* error) override;
};

}  // namespace platform::net
