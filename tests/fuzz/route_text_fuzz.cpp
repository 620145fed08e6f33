// Route texts come from the service: any bytes must parse or be refused, and what parses must
// print back to a text that parses to the same prefix.
#include <cstdlib>
#include <string_view>

#include "platform/net/ipv4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace net = platform::net;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  net::Ipv4Prefix p;
  if (!net::ParseRouteText(text, &p)) return 0;
  net::Ipv4Prefix again;
  if (!net::ParseRouteText(net::PrefixText(p), &again) || !(again == p)) abort();
  if ((p.address & ~net::PrefixMask(p.prefix)) != 0) abort();
  return 0;
}
