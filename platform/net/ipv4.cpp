/*
 * Converts between IPv4 text and network-order numbers, and does the prefix arithmetic. The
 * parsers build on ParseIpv4 and differ in how they treat the prefix length and host bits. They
 * write the result only after every check has passed, so a failed parse leaves the caller's output
 * as it was.
 */
#include "platform/net/ipv4.h"

#include <arpa/inet.h>

namespace platform::net {

namespace {

// 1 to 3 digits, no leading zero unless the number is 0, value <= max.
bool ParseDecimal(std::string_view s, unsigned max, unsigned* out, bool allow_leading_zero) {
  // Three digits at most also keeps v below 1000, so the sum cannot overflow.
  if (s.empty() || s.size() > 3) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (!allow_leading_zero && s.size() > 1 && s[0] == '0') return false;
  if (v > max) return false;
  *out = v;
  return true;
}

}  // namespace

bool ParseIpv4(std::string_view text, uint32_t* address) {
  uint32_t host = 0;
  for (int i = 0; i < 4; ++i) {
    size_t dot = text.find('.');
    // The last part takes all the remaining text, so "1.2.3.4.5" fails: its fourth part is "4.5",
    // which is not a number.
    std::string_view part = i < 3 ? text.substr(0, dot) : text;
    if (i < 3 && dot == std::string_view::npos) return false;
    unsigned v;
    // Leading zeros are refused: elsewhere they mean octal.
    if (!ParseDecimal(part, 255, &v, false)) return false;
    host = (host << 8) | v;
    if (i < 3) text.remove_prefix(dot + 1);
  }
  if (address) *address = htonl(host);
  return true;
}

bool ParseAddressText(std::string_view text, Ipv4Prefix* out, RouteTextError* err) {
  auto fail = [&](RouteTextError e) {
    if (err) *err = e;
    return false;
  };
  size_t slash = text.find('/');
  uint32_t addr;
  if (!ParseIpv4(text.substr(0, slash), &addr)) return fail(RouteTextError::kBadAddress);
  unsigned len = 32;
  if (slash != std::string_view::npos) {
    std::string_view p = text.substr(slash + 1);
    // Leading zeros are allowed in a prefix, but two characters are the limit: "/08" is 8, "/032"
    // is refused.
    if (p.size() > 2 || !ParseDecimal(p, 32, &len, true)) return fail(RouteTextError::kBadPrefix);
  }
  if (out) *out = Ipv4Prefix{addr, static_cast<uint8_t>(len)};
  if (err) *err = RouteTextError::kNone;
  return true;
}

bool ParseRouteText(std::string_view text, Ipv4Prefix* out, RouteTextError* err) {
  Ipv4Prefix p;
  if (!ParseAddressText(text, &p, err)) return false;
  if ((p.address & ~PrefixMask(p.prefix)) != 0) {
    if (err) *err = RouteTextError::kHostBits;
    return false;
  }
  if (out) *out = p;
  return true;
}

bool ParseIpv4Cidr(std::string_view text, Ipv4Prefix* out, RouteTextError* err) {
  auto fail = [&](RouteTextError e) {
    if (err) *err = e;
    return false;
  };
  const size_t slash = text.find('/');
  unsigned len = 32;
  if (slash != std::string_view::npos) {
    std::string_view p = text.substr(slash + 1);
    size_t i = 0;
    while (i < p.size() && (p[i] == ' ' || (p[i] >= '\t' && p[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < p.size() && (p[i] == '+' || p[i] == '-')) negative = p[i++] == '-';
    const size_t digits = i;
    uint64_t v = 0;
    for (; i < p.size() && p[i] >= '0' && p[i] <= '9'; ++i) {
      // Once v is above 32 it stops growing, so a long run of digits cannot wrap round to a valid
      // length: "4294967296" stays at 42 and is refused.
      if (v <= 32) v = v * 10 + static_cast<unsigned>(p[i] - '0');
    }
    // A negative value taken as unsigned is far above 32, except "-0".
    if (i == digits || v > 32 || (negative && v != 0)) return fail(RouteTextError::kBadPrefix);
    len = static_cast<unsigned>(v);
  }
  uint32_t addr;
  if (!ParseIpv4(text.substr(0, slash), &addr)) return fail(RouteTextError::kBadAddress);
  if (out) *out = Ipv4Prefix{addr, static_cast<uint8_t>(len)};
  if (err) *err = RouteTextError::kNone;
  return true;
}

Ipv4Prefix NetworkOf(const Ipv4Prefix& p) {
  return Ipv4Prefix{p.address & PrefixMask(p.prefix), p.prefix};
}

std::string Ipv4Text(uint32_t address) {
  in_addr a{address};
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::string PrefixText(const Ipv4Prefix& p) {
  return Ipv4Text(p.address) + "/" + std::to_string(p.prefix);
}

uint32_t PrefixMask(int len) {
  // The ends are handled apart because shifting a 32-bit value by 32 is undefined. For 24 the last
  // line computes ~(0x100 - 1) = 0xffffff00.
  if (len <= 0) return 0;
  if (len >= 32) return 0xffffffffu;
  return htonl(~((1u << (32 - len)) - 1u));
}

bool InPrefix(uint32_t address, uint32_t network, int len) {
  // Both sides are masked, so network may itself carry host bits, as an interface address does.
  uint32_t m = PrefixMask(len);
  return (address & m) == (network & m);
}

}  // namespace platform::net
