// IPv4 route texts: dotted address, optionally "/" and a prefix length; a bare address is /32.
// ParseRouteText is strict, for the files the client writes itself: no sign, no blanks or other
// junk, no empty or leading-zero octets, octets <= 255, prefix <= 32, no host bits under the
// prefix. ParseIpv4Cidr reads route entries as the services send them.
// Addresses are uint32_t in network order, as in in_addr.s_addr.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::net {

enum class RouteTextError {
  kNone,
  kBadAddress,  // the part before "/" is no dotted IPv4 address
  kBadPrefix,   // empty, non-decimal or > 32 prefix length
  kHostBits,    // address bits set below the prefix length
};

struct Ipv4Prefix {
  uint32_t address = 0;  // network order
  uint8_t prefix = 0;
  // Decided from the parsed value, so "0.0.0.0/00" and "0.0.0.0/0" are the same route.
  bool IsDefault() const { return prefix == 0; }
  bool operator==(const Ipv4Prefix&) const = default;
};

// Dotted address only, no "/". False on anything else.
bool ParseIpv4(std::string_view text, uint32_t* address);
// Route text; err (optional) says what is wrong.
bool ParseRouteText(std::string_view text, Ipv4Prefix* out, RouteTextError* err = nullptr);
// An interface address with its prefix length: a route text whose host bits may be set (never
// kHostBits).
bool ParseAddressText(std::string_view text, Ipv4Prefix* out, RouteTextError* err = nullptr);
// A route entry of a service's route table: the prefix length is read like strtoul (leading
// blanks and a sign taken, whatever follows the digits ignored; no digit, or a value above 32
// once taken as unsigned, is kBadPrefix) before the address, which is as strict as ParseIpv4.
// Host bits stay as written (never kHostBits): NetworkOf gives the route.
bool ParseIpv4Cidr(std::string_view text, Ipv4Prefix* out, RouteTextError* err = nullptr);
// The network a prefix names, host bits cleared: the route the kernel takes for it.
Ipv4Prefix NetworkOf(const Ipv4Prefix& p);

// inet_ntop form of a network-order address.
std::string Ipv4Text(uint32_t address);
// "a.b.c.d/len".
std::string PrefixText(const Ipv4Prefix& p);
// Network-order mask of len bits (0..32).
uint32_t PrefixMask(int len);
// True when address lies in the prefix network/len (all network order).
bool InPrefix(uint32_t address, uint32_t network, int len);

}  // namespace platform::net
