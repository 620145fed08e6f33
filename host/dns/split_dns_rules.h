// The split-DNS relay's rules as pure functions: which addresses the tunnel carries, which
// names are the service's own, and which upstream answer a query gets and when.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Cidr {
  uint32_t network = 0;  // host byte order, already masked
  uint32_t mask = 0;
  bool operator==(const Cidr&) const = default;
};

// Route texts "a.b.c.d[/len]" to {network, mask}; unreadable addresses are skipped, the
// prefix length is read like atoi and clamped to 0..32. Order and duplicates are kept.
std::vector<Cidr> ParseCidrs(const std::vector<std::string>& texts);

// Private, loopback, link-local and multicast addresses never go through the tunnel.
bool IsPrivateOrLocal(uint32_t address);
// True when `address` (host byte order) is not carried by any of the tunnel's routes.
bool IsDomesticIp(uint32_t address, const std::vector<Cidr>& tunnelRoutes);

// Whether `name` ends in one of `suffixes` (case-insensitive, trailing dots ignored).
bool IsOfficialApiHost(const std::string& name, const std::vector<std::string>& suffixes);
// The same against the build's list.
bool IsOfficialApiHost(const std::string& name);

inline constexpr int64_t kDecisionMs = 1500;
inline constexpr int64_t kDropMs = 2000;
inline constexpr int64_t kVerdictTtlMs = 600000;

enum class DnsChoice { kWait, kDomestic, kTunnel, kDrop };

// What is known of one query at one moment.
struct AnswerState {
  uint16_t qtype = 0;
  bool haveDomestic = false;
  bool haveTunnel = false;
  bool domesticFailed = false;
  bool tunnelFailed = false;
  bool domesticAllDomestic = false;  // the domestic answer judged: every A record domestic
  bool cachedDomestic = false;       // another QTYPE: the name was judged domestic recently
  int64_t elapsedMs = 0;             // since the query arrived
  bool final = false;                // the decision timer's (or a domestic-only) call
};

// The one decision for the state; kWait leaves it to a later call, kDrop ends the query
// without a reply (only when neither answer has come by kDropMs).
DnsChoice ChooseAnswer(const AnswerState& s);

// A name as it may appear in a log line: control bytes (CR and LF among them) and bytes
// above 0x7e are written as \xNN, so a name cannot forge or split lines.
std::string LogSafeName(const std::string& name);

