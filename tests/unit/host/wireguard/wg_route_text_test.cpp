#include "host/wireguard/wg_route_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

using Texts = std::vector<std::string>;

TEST(ParseIpv4Cidr, AcceptsOnlyStrictTexts) {
  struct Case {
    const char* text;
    bool ok;
    const char* address;  // or the error text
    int prefix;
  };
  const Case table[] = {
      {"10.1.2.3", true, "10.1.2.3", 32},
      {"10.1.0.0/16", true, "10.1.0.0", 16},
      {"10.8.0.5/24", true, "10.8.0.5", 24},  // host bits are fine for an address
      {"0.0.0.0/0", true, "0.0.0.0", 0},
      {"10.1.0.0/", false, "invalid CIDR: 10.1.0.0/", 0},
      {"10.1.0.0/x", false, "invalid CIDR: 10.1.0.0/x", 0},
      {"10.1.0.0/33", false, "invalid CIDR: 10.1.0.0/33", 0},
      {"10.1.0.0/16abc", false, "invalid CIDR: 10.1.0.0/16abc", 0},
      {"10.1.0.0/+16", false, "invalid CIDR: 10.1.0.0/+16", 0},
      {"10.1.0.0/ 16", false, "invalid CIDR: 10.1.0.0/ 16", 0},
      {"10.1.0.0/016", false, "invalid CIDR: 10.1.0.0/016", 0},
      {"10.1.0/16", false, "invalid IPv4: 10.1.0/16", 0},
      {" 10.1.0.0/16", false, "invalid IPv4:  10.1.0.0/16", 0},
      {"fd00::/8", false, "invalid IPv4: fd00::/8", 0},
      {"", false, "invalid IPv4: ", 0},
      {"10.1.0/x", false, "invalid IPv4: 10.1.0/x", 0},  // the address is judged first
  };
  for (const Case& c : table) {
    in_addr a{};
    uint8_t p = 0;
    std::string err;
    ASSERT_EQ(ParseIpv4Cidr(c.text, &a, &p, &err), c.ok) << c.text;
    if (c.ok) {
      char buf[INET_ADDRSTRLEN];
      EXPECT_STREQ(inet_ntop(AF_INET, &a, buf, sizeof buf), c.address);
      EXPECT_EQ(p, c.prefix);
    } else {
      EXPECT_EQ(err, c.address);
    }
  }
}

TEST(ParseIpv4Network, RefusesHostBits) {
  in_addr a{};
  uint8_t p = 0;
  std::string err;
  EXPECT_TRUE(ParseIpv4Network("10.1.0.0/16", &a, &p, &err));
  EXPECT_TRUE(ParseIpv4Network("10.1.2.3", &a, &p, &err));
  EXPECT_TRUE(ParseIpv4Network("0.0.0.0/0", &a, &p, &err));
  EXPECT_FALSE(ParseIpv4Network("10.1.2.3/16", &a, &p, &err));
  EXPECT_EQ(err, "invalid CIDR: 10.1.2.3/16");
  EXPECT_FALSE(ParseIpv4Network("1.0.0.0/0", &a, &p, &err));
}

TEST(IsDefaultRoute, ExactTextsOnly) {
  for (const char* yes : {"0.0.0.0/0", "0.0.0.0", "::/0"}) EXPECT_TRUE(IsDefaultRoute(yes));
  for (const char* no : {"0.0.0.0/00", " 0.0.0.0/0", "0/0", "0.0.0.0/1", ""}) {
    EXPECT_FALSE(IsDefaultRoute(no)) << no;
  }
}

TEST(BuildAllowedIps, SplitAndFullTunnel) {
  const Texts routes = {"10.1.0.0/16", "10.2.3.4", "", "fd00::/8", "0.0.0.0/0"};
  EXPECT_EQ(BuildAllowedIps(routes, true, true), (Texts{"10.1.0.0/16", "10.2.3.4/32"}));
  EXPECT_EQ(BuildAllowedIps(routes, false, false), (Texts{"10.1.0.0/16", "10.2.3.4/32"}));
  EXPECT_EQ(BuildAllowedIps(routes, false, true),
            (Texts{"10.1.0.0/16", "10.2.3.4/32", "0.0.0.0/0"}));
  EXPECT_EQ(BuildAllowedIps({}, false, true), (Texts{"0.0.0.0/0"}));
  EXPECT_EQ(BuildAllowedIps({"::/0", "0.0.0.0"}, false, true), (Texts{"0.0.0.0/0", "0.0.0.0/0"}));
}

TEST(AppendDnsAllowedIps, Ipv4ServersOnceEach) {
  Texts allowed = {"10.0.0.53/32"};
  AppendDnsAllowedIps({"10.0.0.53", "fe80::1", "", "10.0.0.54", "10.0.0.54"}, &allowed);
  EXPECT_EQ(allowed, (Texts{"10.0.0.53/32", "10.0.0.54/32"}));
}

}  // namespace
