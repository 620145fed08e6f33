// One ICMP echo to an IPv4 address. Only an echo reply from that address counts as an
// answer: ICMP errors (unreachable, time exceeded) mean the address did not answer.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "platform/sys_error.h"

namespace platform::net {

enum class EchoResult {
  kReply,     // an echo reply from the target came back in time
  kNoSocket,  // no ICMP socket could be opened
  kNoReply,   // time-out, a refused send or an ICMP error for the echo
};

class IcmpEcho {
 public:
  virtual ~IcmpEcho() = default;
  // `error` says why when the result is not kReply (ETIMEDOUT for silence).
  virtual EchoResult Echo(in_addr target, int timeout_ms, SysError* error) = 0;
};

// ICMP datagram socket ("ping socket"); a raw socket where ping sockets are not allowed
// (net.ipv4.ping_group_range). 32 zero bytes of payload.
class LinuxIcmpEcho : public IcmpEcho {
 public:
  EchoResult Echo(in_addr target, int timeout_ms, SysError* error) override;
};

}  // namespace platform::net
