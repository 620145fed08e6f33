// Small DNS messages for the relay's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dnstest {

using Bytes = std::vector<uint8_t>;

// Network byte order: the high byte goes first.
inline void Put16(Bytes* b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v >> 8));
  b->push_back(static_cast<uint8_t>(v));
}

// Writes each label behind its length, then the zero root: "a.b" becomes 1 'a' 1 'b' 0, and an
// empty name just 0. Label lengths are not checked, so callers keep them to 63 at most.
inline void PutName(Bytes* b, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    b->push_back(static_cast<uint8_t>(dot - start));
    b->insert(b->end(), name.begin() + static_cast<long>(start),
              name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  b->push_back(0);
}

inline Bytes Query(uint16_t id, const std::string& name, uint16_t qtype = 1) {
  Bytes b;
  Put16(&b, id);
  Put16(&b, 0x0100);  // RD
  // One question; the answer, authority and additional counts stay zero.
  Put16(&b, 1);
  Put16(&b, 0);
  Put16(&b, 0);
  Put16(&b, 0);
  PutName(&b, name);
  Put16(&b, qtype);
  Put16(&b, 1);
  return b;
}

// An answer to `query` with one A record per address (owner name a pointer to the question).
inline Bytes Answer(const Bytes& query, const std::vector<uint32_t>& addresses,
                    uint8_t rcode = 0) {
  // Copying the query keeps its id and question, which a reply has to repeat.
  Bytes b = query;
  b[2] = 0x81;
  b[3] = static_cast<uint8_t>(0x80 | rcode);
  b[6] = static_cast<uint8_t>(addresses.size() >> 8);
  b[7] = static_cast<uint8_t>(addresses.size());
  for (uint32_t a : addresses) {
    Put16(&b, 0xC00C);
    Put16(&b, 1);
    Put16(&b, 1);
    // The 32-bit TTL is written as two halves, 0 and 60.
    Put16(&b, 0);
    Put16(&b, 60);
    Put16(&b, 4);
    Put16(&b, static_cast<uint16_t>(a >> 16));
    Put16(&b, static_cast<uint16_t>(a));
  }
  return b;
}

constexpr uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

}  // namespace dnstest
