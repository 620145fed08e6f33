// What the split-DNS relay reads of a DNS message (RFC 1035 over UDP): the question of a
// client's query and the A records of an upstream's answer. Pure functions over untrusted
// bytes: every read is bounds-checked and compression pointers are followed at most 128 steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

inline constexpr size_t kDnsHeaderSize = 12;
inline constexpr int kDnsNameSteps = 128;
inline constexpr uint16_t kDnsTypeA = 1;

// The name at `offset`, lower case, labels joined by '.', no trailing dot (empty for the
// root). Follows compression pointers anywhere in the message; fails on loops and overruns.
bool ReadQName(const uint8_t* msg, size_t len, size_t offset, std::string* name);

// The offset just after the name at `offset` (a pointer ends it), or -1.
long SkipQName(const uint8_t* msg, size_t len, size_t offset);

// A standard query the relay works on: QR clear, OPCODE 0, at least one question whose name
// reads and whose QTYPE and QCLASS fit in the datagram.
struct DnsQuestion {
  std::string qname;
  uint16_t qtype = 0;
};
bool ParseStandardQuery(const uint8_t* msg, size_t len, DnsQuestion* question);

// Whether the reply's first question is the query's: the same name (ignoring case), type and
// class. False when either has no readable question.
bool SameQuestion(const uint8_t* query, size_t queryLen, const uint8_t* reply, size_t replyLen);

// IPv4 addresses (host byte order) of the answer's A records. False when the message is
// shorter than a header, carries a non-zero RCODE or its questions do not fit; `parsed` is
// then false. Records that do not fit end the list quietly.
bool ExtractARecords(const uint8_t* msg, size_t len, std::vector<uint32_t>* addresses,
                     bool* parsed);

// Whether every A record's address passes `isDomestic`. False (output untouched) when the
// answer cannot be judged: unreadable, an error RCODE, or no A record at all.
bool AllAnswersDomestic(const uint8_t* msg, size_t len,
                        const std::function<bool(uint32_t)>& isDomestic, bool* allDomestic);
