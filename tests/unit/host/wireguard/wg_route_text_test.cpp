/*
 * Checks how route text becomes IPv4 networks and how those become WireGuard allowed IPs. One
 * table drives both parsers: ParseIpv4Cidr keeps the address as written, while ParseIpv4Network
 * clears the host bits, and the two must agree on prefix, success and error text. The list tests
 * then cover which entries are dropped, when a default is included and how DNS servers are
 * appended. The result lists are compared in order, so a change in ordering fails as well.
 */
#include "host/wireguard/wg_route_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

using Texts = std::vector<std::string>;

TEST(ParseIpv4Cidr, ReadsEntriesAsTheServicesWriteThem) {
  struct Case {
    const char* text;
    bool ok;
    const char* address;  // or the error text
    int prefix;
    const char* network;  // ParseIpv4Network's address
  };
  // The prefix is a leading decimal number with optional blanks and sign, and what follows it is
  // ignored: "016" is 16, not octal 14, and "16/8" stops at the second slash. The value must then
  // lie in 0 to 32, so "-0" passes and "-16" does not. The address gets no such leniency: a
  // leading blank, a leading zero or a missing octet is refused.
  const Case table[] = {
      {"10.1.2.3", true, "10.1.2.3", 32, "10.1.2.3"},
      {"10.1.0.0/16", true, "10.1.0.0", 16, "10.1.0.0"},
      {"10.8.0.5/24", true, "10.8.0.5", 24, "10.8.0.0"},  // host bits stay as written
      {"0.0.0.0/0", true, "0.0.0.0", 0, "0.0.0.0"},
      {"1.2.3.4/0", true, "1.2.3.4", 0, "0.0.0.0"},
      {"10.1.0.0/16abc", true, "10.1.0.0", 16, "10.1.0.0"},
      {"10.1.0.0/+16", true, "10.1.0.0", 16, "10.1.0.0"},
      {"10.1.0.0/ \t16 ", true, "10.1.0.0", 16, "10.1.0.0"},
      {"10.1.0.0/016", true, "10.1.0.0", 16, "10.1.0.0"},
      {"10.1.0.0/-0", true, "10.1.0.0", 0, "0.0.0.0"},
      {"10.1.0.0/16/8", true, "10.1.0.0", 16, "10.1.0.0"},
      {"10.1.0.0/", false, "invalid CIDR: 10.1.0.0/", 0, nullptr},
      {"10.1.0.0/x", false, "invalid CIDR: 10.1.0.0/x", 0, nullptr},
      {"10.1.0.0/33", false, "invalid CIDR: 10.1.0.0/33", 0, nullptr},
      {"10.1.0.0/-16", false, "invalid CIDR: 10.1.0.0/-16", 0, nullptr},
      {"10.1.0.0/+-16", false, "invalid CIDR: 10.1.0.0/+-16", 0, nullptr},
      {"10.1.0.0/99999999999999999999", false, "invalid CIDR: 10.1.0.0/99999999999999999999", 0,
       nullptr},
      {"10.1.0/16", false, "invalid IPv4: 10.1.0/16", 0, nullptr},
      {" 10.1.0.0/16", false, "invalid IPv4:  10.1.0.0/16", 0, nullptr},
      {"010.1.0.0/16", false, "invalid IPv4: 010.1.0.0/16", 0, nullptr},
      {"fd00::/8", false, "invalid IPv4: fd00::/8", 0, nullptr},
      {"", false, "invalid IPv4: ", 0, nullptr},
      {"10.1.0/x", false, "invalid CIDR: 10.1.0/x", 0, nullptr},  // the prefix is read first
  };
  for (const Case& c : table) {
    in_addr a{};
    uint8_t p = 0;
    std::string err;
    ASSERT_EQ(ParseIpv4Cidr(c.text, &a, &p, &err), c.ok) << c.text;
    char buf[INET_ADDRSTRLEN];
    if (c.ok) {
      EXPECT_STREQ(inet_ntop(AF_INET, &a, buf, sizeof buf), c.address) << c.text;
      EXPECT_EQ(p, c.prefix) << c.text;
    } else {
      EXPECT_EQ(err, c.address);
    }
    in_addr n{};
    uint8_t np = 0;
    std::string nerr;
    ASSERT_EQ(ParseIpv4Network(c.text, &n, &np, &nerr), c.ok) << c.text;
    if (c.ok) {
      EXPECT_STREQ(inet_ntop(AF_INET, &n, buf, sizeof buf), c.network) << c.text;
      EXPECT_EQ(np, c.prefix) << c.text;
    } else {
      EXPECT_EQ(nerr, err);
    }
  }
}

TEST(BuildAllowedIps, SplitAndFullTunnel) {
  const Texts routes = {"10.1.0.0/16", "10.2.3.4", "", "fd00::/8", "0.0.0.0/0"};
  // The default entry survives only with false and true as the last two arguments; empty and
  // fd00::/8 entries are dropped in all three calls.
  EXPECT_EQ(BuildAllowedIps(routes, true, true), (Texts{"10.1.0.0/16", "10.2.3.4/32"}));
  EXPECT_EQ(BuildAllowedIps(routes, false, false), (Texts{"10.1.0.0/16", "10.2.3.4/32"}));
  EXPECT_EQ(BuildAllowedIps(routes, false, true),
            (Texts{"10.1.0.0/16", "10.2.3.4/32", "0.0.0.0/0"}));
  // With no routes listed, these flags still give the default.
  EXPECT_EQ(BuildAllowedIps({}, false, true), (Texts{"0.0.0.0/0"}));
  EXPECT_EQ(BuildAllowedIps({"::/0", "0.0.0.0"}, false, true), (Texts{"0.0.0.0/0", "0.0.0.0/0"}));
}

TEST(AppendDnsAllowedIps, Ipv4ServersOnceEach) {
  Texts allowed = {"10.0.0.53/32"};
  // The first server is already in the list as a /32, so the comparison is made against existing
  // entries as well as repeats within the servers.
  AppendDnsAllowedIps({"10.0.0.53", "fe80::1", "", "10.0.0.54", "10.0.0.54"}, &allowed);
  EXPECT_EQ(allowed, (Texts{"10.0.0.53/32", "10.0.0.54/32"}));
}

}  // namespace
