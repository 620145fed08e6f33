// Route texts come from the service: any bytes must read or be refused, what reads must name a
// network that prints back to a strict text of the same prefix, and whatever the strict reader
// takes must read the same as a route entry.
#include <cstdlib>
#include <string_view>

#include "platform/net/ipv4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace net = platform::net;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  net::Ipv4Prefix entry;
  const bool read = net::ParseIpv4Cidr(text, &entry);
  net::Ipv4Prefix p;
  if (net::ParseRouteText(text, &p) && (!read || !(entry == p))) abort();
  if (!read) return 0;
  p = net::NetworkOf(entry);
  net::Ipv4Prefix again;
  if (!net::ParseRouteText(net::PrefixText(p), &again) || !(again == p)) abort();
  if ((p.address & ~net::PrefixMask(p.prefix)) != 0) abort();
  return 0;
}
