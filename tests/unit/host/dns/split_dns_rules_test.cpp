/*
 * Table-driven checks of the split DNS rules, from route text through address classification to
 * the choice of an answer. Routes parsed by ParseCidrs feed IsDomesticIp, so the address cases
 * also depend on correct parsing. The answer cases build an AnswerState by hand with an explicit
 * elapsed time, so timeouts are tested without sleeping or real lookups. Host matching and log
 * escaping are checked separately on plain strings.
 */
#include "host/dns/split_dns_rules.h"

#include <gtest/gtest.h>

#include "dns_test_messages.h"

namespace {

using dnstest::Ip;

TEST(SplitDnsRules, ParseCidrsReadsPrefixesLikeAtoi) {
  struct Case {
    std::string text;
    bool kept;
    Cidr cidr;
  } cases[] = {
      {"10.1.2.3/16", true, {Ip(10, 1, 0, 0), 0xFFFF0000}},
      {"198.51.100.7", true, {Ip(198, 51, 100, 7), 0xFFFFFFFF}},
      {"198.51.100.7/40", true, {Ip(198, 51, 100, 7), 0xFFFFFFFF}},
      {"198.51.100.7/-3", true, {0, 0}},
      {"198.51.100.7/abc", true, {0, 0}},
      {"198.51.100.0/ 24x", true, {Ip(198, 51, 100, 0), 0xFFFFFF00}},
      {"0.0.0.0/0", true, {0, 0}},
      {"fd00::/8", false, {}},
      {"", false, {}},
      {"host.example/24", false, {}},
  };
  for (const Case& c : cases) {
    const std::vector<Cidr> got = ParseCidrs({c.text});
    // ASSERT rather than EXPECT: it leaves the test on a mismatch, so got[0] below is never read
    // from an empty vector.
    ASSERT_EQ(got.size(), c.kept ? 1u : 0u) << c.text;
    if (c.kept) {
      EXPECT_EQ(got[0].network, c.cidr.network) << c.text;
      EXPECT_EQ(got[0].mask, c.cidr.mask) << c.text;
    }
  }
  // The bad entry is skipped without discarding its neighbours, so three inputs give two routes.
  EXPECT_EQ(ParseCidrs({"10.0.0.0/8", "bad", "10.0.0.0/8"}).size(), 2u) << "duplicates kept";
}

TEST(SplitDnsRules, AddressesAreDomesticUnlessATunnelRouteCarriesThem) {
  const std::vector<Cidr> routes = ParseCidrs({"198.19.100.0/24", "203.0.113.0/25"});
  const std::vector<Cidr> all = ParseCidrs({"0.0.0.0/0"});
  struct Case {
    uint32_t address;
    bool withRoutes, withDefault, withNone;
  } cases[] = {
      {Ip(198, 19, 100, 9), false, false, true},
      {Ip(203, 0, 113, 127), false, false, true},
      {Ip(203, 0, 113, 128), true, false, true},
      {Ip(93, 184, 216, 34), true, false, true},
      {Ip(10, 20, 30, 40), true, true, true},
      {Ip(172, 16, 0, 1), true, true, true},
      {Ip(172, 32, 0, 1), true, false, true},
      {Ip(192, 168, 1, 1), true, true, true},
      {Ip(127, 0, 0, 53), true, true, true},
      {Ip(169, 254, 3, 4), true, true, true},
      {Ip(239, 1, 1, 1), true, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsDomesticIp(c.address, routes), c.withRoutes) << c.address;
    EXPECT_EQ(IsDomesticIp(c.address, all), c.withDefault) << c.address;
    EXPECT_EQ(IsDomesticIp(c.address, {}), c.withNone) << c.address;
  }
}

// The comparison is a plain suffix test with no label boundary, so "myapi.kestrova.com" matches as
// well as "eu.api.kestrova.com". Case and a final dot are ignored. A listed name followed by more
// labels, as in ".com.cn", does not match.
TEST(SplitDnsRules, OfficialHostsMatchByTrailingCharacters) {
  const std::vector<std::string> list = {"api.kestrova.com", "kv.example"};
  struct Case {
    std::string name;
    bool official;
  } cases[] = {
      {"api.kestrova.com", true},   {"API.Kestrova.COM.", true}, {"eu.api.kestrova.com", true},
      {"myapi.kestrova.com", true}, {"xkv.example", true},       {"kestrova.com", false},
      {"api.kestrova.com.cn", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsOfficialApiHost(c.name, list), c.official) << c.name;
}

TEST(SplitDnsRules, ChoosesTheAnswerByTheTable) {
  // Builds an A query state (qtype 1). The arguments are positional and mostly bools, so a swapped
  // pair still compiles and silently tests another case.
  auto A = [](bool dom, bool tun, bool domFail, bool tunFail, bool allDom, int64_t t, bool fin) {
    AnswerState s;
    s.qtype = 1;
    s.haveDomestic = dom;
    s.haveTunnel = tun;
    s.domesticFailed = domFail;
    s.tunnelFailed = tunFail;
    s.domesticAllDomestic = allDom;
    s.elapsedMs = t;
    s.final = fin;
    return s;
  };
  // Builds an AAAA state (qtype 28) on top of A. cachedDomestic reverses the preference: the
  // tunnel answer wins when it is false, the domestic one when it is true.
  auto Other = [&](bool cached, bool dom, bool tun, bool domFail, bool tunFail, int64_t t,
                   bool fin) {
    AnswerState s = A(dom, tun, domFail, tunFail, false, t, fin);
    s.qtype = 28;
    s.cachedDomestic = cached;
    return s;
  };
  using C = DnsChoice;
  // The fallback to the less preferred answer at 1500 ms needs final set: 1500 ms with it gives
  // kDomestic, while 1600 ms without it still waits. At 2000 ms an available answer is taken even
  // without final, and having none gives kDrop.
  struct Case {
    const char* what;
    AnswerState s;
    DnsChoice want;
  } cases[] = {
      {"A: all-domestic answer goes at once", A(true, false, false, false, true, 5, false),
       C::kDomestic},
      {"A: tunnel address waits for the tunnel", A(true, false, false, false, false, 5, false),
       C::kWait},
      {"A: tunnel answer wins", A(true, true, false, false, false, 40, false), C::kTunnel},
      {"A: tunnel failed -> domestic", A(true, false, false, true, false, 40, false),
       C::kDomestic},
      {"A: 1499 ms on the timer still waits", A(true, false, false, false, false, 1499, true),
       C::kWait},
      {"A: 1500 ms on the timer -> domestic", A(true, false, false, false, false, 1500, true),
       C::kDomestic},
      {"A: 1600 ms on a lookup thread waits", A(true, false, false, false, false, 1600, false),
       C::kWait},
      {"A: tunnel only, domestic pending", A(false, true, false, false, false, 30, false),
       C::kWait},
      {"A: tunnel only, domestic failed", A(false, true, true, false, false, 30, false),
       C::kTunnel},
      {"A: tunnel only at 1500 ms", A(false, true, false, false, false, 1500, true), C::kTunnel},
      {"A: nothing at 1999 ms", A(false, false, false, false, false, 1999, true), C::kWait},
      {"A: nothing at 2000 ms -> drop", A(false, false, true, true, false, 2000, true), C::kDrop},
      {"A: late answer at 2000 ms is taken", A(true, false, false, false, false, 2000, false),
       C::kDomestic},
      {"AAAA: tunnel at once", Other(false, true, true, false, false, 10, false), C::kTunnel},
      {"AAAA: domestic waits for the tunnel", Other(false, true, false, false, false, 10, false),
       C::kWait},
      {"AAAA: domestic when tunnel failed", Other(false, true, false, false, true, 10, false),
       C::kDomestic},
      {"AAAA cached: domestic at once", Other(true, true, true, false, false, 10, false),
       C::kDomestic},
      {"AAAA cached: tunnel waits for domestic", Other(true, false, true, false, false, 10, false),
       C::kWait},
      {"AAAA cached: tunnel at 1500 ms", Other(true, false, true, false, false, 1500, true),
       C::kTunnel},
      {"AAAA: nothing at 2000 ms", Other(true, false, false, false, false, 2000, true), C::kDrop},
  };
  for (const Case& c : cases) EXPECT_EQ(ChooseAnswer(c.s), c.want) << c.what;
}

// Backslash is escaped too, so literal "\x0d" text in a name cannot be confused with an escaped
// carriage return.
TEST(SplitDnsRules, NamesInLogLinesCannotSplitLines) {
  EXPECT_EQ(LogSafeName("www.example.com"), "www.example.com");
  EXPECT_EQ(LogSafeName("evil\r\n[2026-01-01] forged"), "evil\\x0d\\x0a[2026-01-01] forged");
  // The explicit length of 4 keeps the embedded NUL; building from the literal alone would stop
  // after "a".
  EXPECT_EQ(LogSafeName(std::string("a\0b\\", 4)), "a\\x00b\\x5c");
  // Bytes outside ASCII are escaped one by one, so a three-byte UTF-8 character becomes three
  // escapes.
  EXPECT_EQ(LogSafeName("\xe4\xb8\xad"), "\\xe4\\xb8\\xad");
}

}  // namespace
