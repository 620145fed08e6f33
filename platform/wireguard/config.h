// What the WireGuard driver is told and what it reports back: one interface with its peers
// and their allowed IPs, and per-peer counters.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace platform::wireguard {

using Key = std::array<uint8_t, 32>;

struct AllowedIp {
  in_addr address{};  // network byte order
  uint8_t cidr = 32;
};

struct PeerConfig {
  Key public_key{};
  uint16_t persistent_keepalive = 0;  // seconds; 0 = off
  std::optional<sockaddr_in> endpoint;
  bool replace_allowed_ips = false;
  std::vector<AllowedIp> allowed_ips;
};

struct InterfaceConfig {
  std::optional<Key> private_key;
  std::optional<uint16_t> listen_port;  // absent: the driver keeps or picks its own
  bool replace_peers = false;
  std::vector<PeerConfig> peers;
};

struct PeerStats {
  Key public_key{};
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  // Nanoseconds since the epoch; 0 = never.
  uint64_t last_handshake_ns = 0;
};

struct InterfaceStats {
  std::vector<PeerStats> peers;
};

}  // namespace platform::wireguard
