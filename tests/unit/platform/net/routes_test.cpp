// The full-tunnel pair on an adapter and the "already exists" rule, on the in-memory double.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/net/addresses.h"
#include "platform/testing/fake_net.h"
#include "platform/net/ipv4.h"
#include "platform/net/routes_adapter_default.h"

namespace net = platform::net;

namespace {

// The two /1 routes together cover all of IPv4 and are more specific than a /0, so they win over
// the physical default without removing it. That is why the eth0 route must still be there after
// the pair is added.
TEST(AdapterDefaultRoute, PairGoesOnAndOffTheAdapter) {
  net::FakeNet fake;
  uint32_t eth = fake.AddLink("eth0");
  uint32_t tun = fake.AddLink("DravikSSL");
  fake.PutRoute(eth, "0.0.0.0/0", "192.168.1.1", 0);

  ASSERT_TRUE(net::AddAdapterDefaultRoute(fake, tun, 5).ok());
  EXPECT_EQ(1u, fake.RoutesTo("0.0.0.0/1", tun).size());
  EXPECT_EQ(1u, fake.RoutesTo("128.0.0.0/1", tun).size());
  EXPECT_EQ(1u, fake.RoutesTo("0.0.0.0/0", eth).size()) << "physical default untouched";
  // Both halves count as default rows on the tunnel, and a plain /0 counts as one on eth0.
  EXPECT_EQ(2u, net::AdapterDefaultRows(fake.routes, tun).size());
  EXPECT_EQ(1u, net::AdapterDefaultRows(fake.routes, eth).size());
  EXPECT_EQ(EEXIST, net::AddAdapterDefaultRoute(fake, tun, 5).errnum);

  ASSERT_TRUE(net::DeleteAdapterDefaultRoute(fake, tun).ok());
  EXPECT_TRUE(net::AdapterDefaultRows(fake.routes, tun).empty());
  // With the pair already gone, a second delete reports ESRCH instead of success.
  EXPECT_EQ(ESRCH, net::DeleteAdapterDefaultRoute(fake, tun).errnum);
}

TEST(AdapterDefaultRoute, HalfFailureTakesTheFirstHalfBack) {
  net::FakeNet fake;
  uint32_t eth = fake.AddLink("eth0");
  uint32_t tun = fake.AddLink("DravikVPN");
  // 128.0.0.0/1 with the same metric elsewhere: the second half clashes.
  fake.PutRoute(eth, "128.0.0.0/1", "192.168.1.1", 5);
  platform::SysError e = net::AddAdapterDefaultRoute(fake, tun, 5);
  EXPECT_EQ(EBUSY, e.errnum);
  EXPECT_TRUE(net::AdapterDefaultRows(fake.routes, tun).empty());
}

TEST(ExistingRoute, SameInterfaceIsPresentOtherInterfaceIsAClash) {
  net::FakeNet fake;
  uint32_t a = fake.AddLink("a"), b = fake.AddLink("b");
  fake.PutRoute(a, "10.0.0.0/8", "", 5);
  // A copy, so the changes to r below do not alter the table it is compared with.
  net::Route r = fake.routes[0];
  EXPECT_EQ(EEXIST, net::ClassifyExisting(fake.routes, r));
  r.if_index = b;
  EXPECT_EQ(EBUSY, net::ClassifyExisting(fake.routes, r));
  // The metric is part of what makes two routes the same: with 6 against 5 nothing clashes,
  // although prefix and interface are unchanged.
  r.metric = 6;
  EXPECT_EQ(0, net::ClassifyExisting(fake.routes, r));
  EXPECT_EQ(platform::kErrorObjectAlreadyExists, fake.Add(fake.routes[0]).win);
}

TEST(ConnectedGateway, GatewayMustLieInAnAddressPrefixOfTheInterface) {
  net::FakeNet fake;
  uint32_t eth = fake.AddLink("eth0"), wlan = fake.AddLink("wlan0");
  fake.PutAddress(eth, "192.168.1.20/24");
  // A /32 covers nothing but the address itself, so no gateway can be connected through this
  // interface.
  fake.PutAddress(wlan, "10.9.9.9/32");
  std::vector<net::Address> addrs;
  ASSERT_TRUE(fake.List(0, &addrs).ok());
  auto ip = [](const char* s) {
    uint32_t a = 0;
    net::ParseIpv4(s, &a);
    return a;
  };
  EXPECT_TRUE(net::GatewayIsConnected(addrs, eth, ip("192.168.1.1")));
  EXPECT_FALSE(net::GatewayIsConnected(addrs, eth, ip("192.168.2.1")));
  EXPECT_FALSE(net::GatewayIsConnected(addrs, wlan, ip("192.168.1.1"))) << "other interface";
  EXPECT_FALSE(net::GatewayIsConnected(addrs, eth, ip("192.168.1.20"))) << "own address";
  EXPECT_FALSE(net::GatewayIsConnected(addrs, wlan, ip("10.9.9.9")));
  EXPECT_FALSE(net::GatewayIsConnected(addrs, eth, 0));
}

}  // namespace
