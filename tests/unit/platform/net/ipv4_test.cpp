/*
 * Runs one table of texts through the three IPv4 prefix parsers and checks how their answers
 * relate. The strict route parser sets the expectation for each row; the address parser must agree
 * except that it accepts host bits, and the CIDR parser must give the same value wherever the
 * address parser succeeds. A second test covers the byte order of a parsed address and prefix
 * matching.
 */
#include "platform/net/ipv4.h"

#include <gtest/gtest.h>

namespace net = platform::net;
using net::RouteTextError;

namespace {

struct Case {
  const char* text;
  RouteTextError err;
  const char* canonical;  // PrefixText of the result when it parses
  bool is_default;
};

TEST(RouteText, Table) {
  const Case cases[] = {
      {"10.1.0.0/16", RouteTextError::kNone, "10.1.0.0/16", false},
      {"10.2.3.4", RouteTextError::kNone, "10.2.3.4/32", false},
      {"0.0.0.0/0", RouteTextError::kNone, "0.0.0.0/0", true},
      {"0.0.0.0/00", RouteTextError::kNone, "0.0.0.0/0", true},
      {"0.0.0.0", RouteTextError::kNone, "0.0.0.0/32", false},
      {"255.255.255.255/32", RouteTextError::kNone, "255.255.255.255/32", false},
      {"128.0.0.0/1", RouteTextError::kNone, "128.0.0.0/1", false},
      {"10.0.0.0/08", RouteTextError::kNone, "10.0.0.0/8", false},
      {"", RouteTextError::kBadAddress, nullptr, false},
      {"/0", RouteTextError::kBadAddress, nullptr, false},
      {"10.1.0", RouteTextError::kBadAddress, nullptr, false},
      {"10.1.0.0.0", RouteTextError::kBadAddress, nullptr, false},
      {"10..0.0", RouteTextError::kBadAddress, nullptr, false},
      {"256.0.0.0/8", RouteTextError::kBadAddress, nullptr, false},
      {"+10.0.0.0/8", RouteTextError::kBadAddress, nullptr, false},
      {"-1.0.0.0/8", RouteTextError::kBadAddress, nullptr, false},
      {" 10.0.0.0/8", RouteTextError::kBadAddress, nullptr, false},
      {"010.0.0.0/8", RouteTextError::kBadAddress, nullptr, false},
      {"1000.0.0.0/8", RouteTextError::kBadAddress, nullptr, false},
      {"fd00::/8", RouteTextError::kBadAddress, nullptr, false},
      {"10.0.0.0/", RouteTextError::kBadPrefix, nullptr, false},
      {"10.0.0.0/33", RouteTextError::kBadPrefix, nullptr, false},
      {"10.0.0.0/40", RouteTextError::kBadPrefix, nullptr, false},
      {"10.0.0.0/+8", RouteTextError::kBadPrefix, nullptr, false},
      {"10.0.0.0/8 ", RouteTextError::kBadPrefix, nullptr, false},
      {"10.0.0.0/8/8", RouteTextError::kBadPrefix, nullptr, false},
      {"10.0.0.0/008", RouteTextError::kBadPrefix, nullptr, false},
      {"10.1.0.0/8", RouteTextError::kHostBits, nullptr, false},
      {"0.0.0.1/0", RouteTextError::kHostBits, nullptr, false},
      {"192.168.1.1/24", RouteTextError::kHostBits, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    net::Ipv4Prefix p;
    RouteTextError err = RouteTextError::kNone;
    bool ok = net::ParseRouteText(c.text, &p, &err);
    EXPECT_EQ(c.err, err);
    EXPECT_EQ(c.err == RouteTextError::kNone, ok);
    if (ok) {
      EXPECT_EQ(c.canonical, net::PrefixText(p));
      EXPECT_EQ(c.is_default, p.IsDefault());
    }
    // An interface address: the same rules, host bits kept.
    net::Ipv4Prefix a;
    // No row expects kHostBits from this call, so starting with it shows that the parser sets the
    // error on success too.
    RouteTextError aerr = RouteTextError::kHostBits;
    const bool host_bits = c.err == RouteTextError::kHostBits;
    EXPECT_EQ(ok || host_bits, net::ParseAddressText(c.text, &a, &aerr));
    EXPECT_EQ(host_bits ? RouteTextError::kNone : c.err, aerr);
    if (ok) {
      EXPECT_EQ(p, a);
    }
    // A service's route entry: every text read here reads the same, its network cleared of
    // host bits, and an address that is none stays refused.
    net::Ipv4Prefix e;
    RouteTextError eerr = RouteTextError::kHostBits;
    const bool eok = net::ParseIpv4Cidr(c.text, &e, &eerr);
    if (ok || host_bits) {
      ASSERT_TRUE(eok);
      EXPECT_EQ(a, e);
      EXPECT_EQ(host_bits, !(net::NetworkOf(e) == e));
    }
    if (c.err == RouteTextError::kBadAddress) {
      EXPECT_FALSE(eok);
      EXPECT_EQ(RouteTextError::kBadAddress, eerr);
    }
  }
  net::Ipv4Prefix a;
  ASSERT_TRUE(net::ParseAddressText("192.168.1.1/24", &a));
  EXPECT_EQ("192.168.1.1/24", net::PrefixText(a));
}

TEST(RouteText, AddressIsInNetworkOrder) {
  uint32_t a = 0;
  ASSERT_TRUE(net::ParseIpv4("192.168.1.1", &a));
  // Looks at the bytes in memory, where the first octet must come first whatever the byte order of
  // the machine.
  const auto* b = reinterpret_cast<const unsigned char*>(&a);
  EXPECT_EQ(192, b[0]);
  EXPECT_EQ(1, b[3]);
  EXPECT_EQ("192.168.1.1", net::Ipv4Text(a));
  uint32_t net24;
  ASSERT_TRUE(net::ParseIpv4("192.168.1.0", &net24));
  EXPECT_TRUE(net::InPrefix(a, net24, 24));
  EXPECT_FALSE(net::InPrefix(a, net24, 32));
  EXPECT_TRUE(net::InPrefix(a, 0, 0));
}

}  // namespace
