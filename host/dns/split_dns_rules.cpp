/*
 * Holds the decisions of split routing, free of sockets, clocks and locks. ParseCidrs turns route
 * texts into the masks that IsDomesticIp tests addresses against, and ChooseAnswer picks a side
 * from a snapshot of one query, so the same input gives the same result.
 */
#include "host/dns/split_dns_rules.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "host/dns/split_dns_official_hosts.h"

std::vector<Cidr> ParseCidrs(const std::vector<std::string>& texts) {
  std::vector<Cidr> out;
  for (const std::string& text : texts) {
    const size_t slash = text.find('/');
    const std::string addr = text.substr(0, slash);
    int prefix = 32;
    if (slash != std::string::npos) prefix = std::atoi(text.c_str() + slash + 1);
    if (prefix < 0) prefix = 0;
    if (prefix > 32) prefix = 32;
    in_addr a{};
    if (inet_pton(AF_INET, addr.c_str(), &a) != 1) continue;
    const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    out.push_back({ntohl(a.s_addr) & mask, mask});
  }
  return out;
}

bool IsPrivateOrLocal(uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == 0xAC1 || (a >> 16) == 0xC0A8 || (a >> 24) == 127 ||
         (a >> 16) == 0xA9FE || (a >> 28) == 0xE;
}

bool IsDomesticIp(uint32_t address, const std::vector<Cidr>& tunnelRoutes) {
  if (IsPrivateOrLocal(address)) return true;
  for (const Cidr& c : tunnelRoutes) {
    if ((address & c.mask) == c.network) return false;
  }
  return true;
}

// Only the name is lowered, so the suffixes must already be in lower case.
bool IsOfficialApiHost(const std::string& name, const std::vector<std::string>& suffixes) {
  std::string n = name;
  for (char& c : n) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (!n.empty() && n.back() == '.') n.pop_back();
  for (const std::string& s : suffixes) {
    if (n.size() >= s.size() && n.compare(n.size() - s.size(), s.size(), s) == 0) return true;
  }
  return false;
}

bool IsOfficialApiHost(const std::string& name) {
  static const std::vector<std::string> list(std::begin(kOfficialApiHosts),
                                             std::end(kOfficialApiHosts));
  return IsOfficialApiHost(name, list);
}

DnsChoice ChooseAnswer(const AnswerState& s) {
  // The final call may settle for the less fitting answer from 1500 ms on, any other call only
  // from 2000 ms.
  const bool expired = s.elapsedMs >= kDropMs || (s.final && s.elapsedMs >= kDecisionMs);
  DnsChoice c = DnsChoice::kWait;
  // For an A query the domestic answer's addresses decide. If one is tunnelled, the tunnel's
  // answer is awaited, and the domestic one serves only when the tunnel fails or time runs out.
  if (s.qtype == 1) {
    if (s.haveDomestic) {
      if (s.domesticAllDomestic) c = DnsChoice::kDomestic;
      else if (s.haveTunnel) c = DnsChoice::kTunnel;
      else if (s.tunnelFailed || expired) c = DnsChoice::kDomestic;
    } else if (s.haveTunnel && (s.domesticFailed || expired)) {
      c = DnsChoice::kTunnel;
    }
  } else if (s.cachedDomestic) {
    if (s.haveDomestic) c = DnsChoice::kDomestic;
    else if (s.haveTunnel && (s.domesticFailed || expired)) c = DnsChoice::kTunnel;
  } else {
    if (s.haveTunnel) c = DnsChoice::kTunnel;
    else if (s.haveDomestic && (s.tunnelFailed || expired)) c = DnsChoice::kDomestic;
  }
  // Reached only with no answer at all, since from kDropMs on a single answer from either side is
  // taken above.
  if (c == DnsChoice::kWait && s.elapsedMs >= kDropMs) c = DnsChoice::kDrop;
  return c;
}

std::string LogSafeName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    // The backslash is escaped too, so a literal \x0a in a name can't pass for an escaped byte.
    if (c < 0x20 || c > 0x7e || c == '\\') {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}
