// Any bytes, as a client query or an upstream answer: the relay's parser must never read
// outside them, loop forever or crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/dns/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DnsQuestion q;
  ParseStandardQuery(data, size, &q);
  std::vector<uint32_t> addresses;
  bool parsed = false;
  ExtractARecords(data, size, &addresses, &parsed);
  bool all = false;
  AllAnswersDomestic(data, size, [](uint32_t a) { return (a & 1) == 0; }, &all);
  for (size_t off = 0; off < size && off < 64; ++off) {
    std::string name;
    ReadQName(data, size, off, &name);
    SkipQName(data, size, off);
  }
  return 0;
}
