/*
 * Parses DNS messages in place, straight from the datagram. ReadQName gives a name's text and may
 * jump about the message, while SkipQName finds where the name ends in place; callers need both to
 * reach the fields behind it. ParseStandardQuery and SameQuestion look at the first question, and
 * AllAnswersDomestic judges the addresses that ExtractARecords collects.
 */
#include "host/dns/dns_message.h"

namespace {

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

bool IsPointer(uint8_t b) { return (b & 0xC0) == 0xC0; }

}  // namespace

bool ReadQName(const uint8_t* msg, size_t len, size_t offset, std::string* name) {
  name->clear();
  // Labels and pointers both use up a step, so a pointer that leads back to itself ends here after
  // kDnsNameSteps rounds. On failure name may hold the labels read so far.
  for (int step = 0; step < kDnsNameSteps && offset < len; ++step) {
    const uint8_t b = msg[offset];
    if (b == 0) {
      for (char& c : *name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      return true;
    }
    if (IsPointer(b)) {
      if (offset + 1 >= len) return false;
      // The low 14 bits are an offset from the start of the message: C0 0C gives 12, the name
      // right behind the header.
      offset = (static_cast<size_t>(b & 0x3F) << 8) | msg[offset + 1];
      continue;
    }
    if (offset + 1 + b > len) return false;
    if (!name->empty()) name->push_back('.');
    name->append(reinterpret_cast<const char*>(msg + offset + 1), b);
    offset += 1 + b;
  }
  return false;
}

long SkipQName(const uint8_t* msg, size_t len, size_t offset) {
  for (int step = 0; step < kDnsNameSteps && offset < len; ++step) {
    const uint8_t b = msg[offset];
    if (b == 0) return static_cast<long>(offset + 1);
    if (IsPointer(b)) return offset + 1 < len ? static_cast<long>(offset + 2) : -1;
    // No check is needed here: a label that runs past the end takes offset to len or beyond, the
    // loop stops and -1 is returned.
    offset += 1 + b;
  }
  return -1;
}

bool ParseStandardQuery(const uint8_t* msg, size_t len, DnsQuestion* question) {
  if (len < kDnsHeaderSize) return false;
  const uint16_t flags = Read16(msg + 2);
  if (flags & 0x8000) return false;             // a response
  if (((flags >> 11) & 0x0F) != 0) return false;  // not a standard query
  if (Read16(msg + 4) == 0) return false;
  if (!ReadQName(msg, len, kDnsHeaderSize, &question->qname)) return false;
  const long p = SkipQName(msg, len, kDnsHeaderSize);
  if (p < 0 || static_cast<size_t>(p) + 4 > len) return false;
  question->qtype = Read16(msg + p);
  return true;
}

namespace {

bool FirstQuestion(const uint8_t* msg, size_t len, std::string* name, uint32_t* typeAndClass) {
  if (len < kDnsHeaderSize || Read16(msg + 4) == 0) return false;
  if (!ReadQName(msg, len, kDnsHeaderSize, name)) return false;
  const long p = SkipQName(msg, len, kDnsHeaderSize);
  if (p < 0 || static_cast<size_t>(p) + 4 > len) return false;
  *typeAndClass = (uint32_t{Read16(msg + p)} << 16) | Read16(msg + p + 2);
  return true;
}

}  // namespace

bool SameQuestion(const uint8_t* query, size_t queryLen, const uint8_t* reply, size_t replyLen) {
  std::string askedName, repliedName;
  uint32_t asked = 0, replied = 0;
  // The ids are not compared here; ReceiveReply does that itself. asked and replied hold type and
  // class in one number, so A in class IN is 0x00010001.
  return FirstQuestion(query, queryLen, &askedName, &asked) &&
         FirstQuestion(reply, replyLen, &repliedName, &replied) && asked == replied &&
         askedName == repliedName;
}

bool ExtractARecords(const uint8_t* msg, size_t len, std::vector<uint32_t>* addresses,
                     bool* parsed) {
  addresses->clear();
  *parsed = false;
  if (len < kDnsHeaderSize || (msg[3] & 0x0F) != 0) return false;
  const unsigned qdcount = Read16(msg + 4);
  const unsigned ancount = Read16(msg + 6);
  size_t off = kDnsHeaderSize;
  for (unsigned i = 0; i < qdcount; ++i) {
    const long p = SkipQName(msg, len, off);
    if (p < 0 || static_cast<size_t>(p) + 4 > len) return false;
    off = static_cast<size_t>(p) + 4;
  }
  *parsed = true;
  for (unsigned i = 0; i < ancount; ++i) {
    if (off >= len) break;
    const long p = SkipQName(msg, len, off);
    if (p < 0) break;
    const size_t rr = static_cast<size_t>(p);
    // Ten fixed bytes follow the name: type 2, class 2, TTL 4, rdlength 2, which puts rdlength at
    // rr + 8 and the data at rr + 10.
    if (rr + 10 > len) break;
    const uint16_t type = Read16(msg + rr);
    const uint16_t rdlength = Read16(msg + rr + 8);
    if (rr + 10 + rdlength > len) break;
    // Other types, such as a CNAME before the address, are stepped over by rdlength.
    if (type == kDnsTypeA && rdlength == 4) {
      const uint8_t* a = msg + rr + 10;
      addresses->push_back((uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) |
                           (uint32_t{a[2]} << 8) | a[3]);
    }
    off = rr + 10 + rdlength;
  }
  return true;
}

bool AllAnswersDomestic(const uint8_t* msg, size_t len,
                        const std::function<bool(uint32_t)>& isDomestic, bool* allDomestic) {
  std::vector<uint32_t> addresses;
  bool parsed = false;
  if (!ExtractARecords(msg, len, &addresses, &parsed) || !parsed || addresses.empty()) {
    return false;
  }
  for (uint32_t a : addresses) {
    if (!isDomestic(a)) {
      *allDomestic = false;
      return true;
    }
  }
  *allDomestic = true;
  return true;
}
