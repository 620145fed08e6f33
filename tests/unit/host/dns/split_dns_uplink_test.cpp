// The physical uplink the relay sends domestic queries through, found on the route layer.
#include "host/dns/split_dns_uplink.h"

#include <gtest/gtest.h>

#include "platform/testing/fake_net.h"

namespace {

TEST(SplitDnsUplink, FirstUpLinkWithAGatewayAndAnAddressThatIsNoTunnel) {
  platform::net::FakeNet net;
  const uint32_t lo = net.AddLink("lo");
  net.links.back().loopback = true;
  net.PutAddress(lo, "127.0.0.1/8");
  net.PutAddress(lo, "198.18.9.1/32");
  net.PutRoute(lo, "198.18.9.0/24", "198.18.9.2", 0);
  // Up, with an address and a gateway route of its own, yet it must be passed over.
  const uint32_t tun = net.AddLink("DravikSSL");
  net.PutAddress(tun, "10.8.0.2/24");
  net.PutRoute(tun, "10.9.0.0/16", "10.8.0.1", 0);
  // Its default route has metric 10 against 100 for eth0 below, so a search that ignored the link
  // state would pick it.
  const uint32_t down = net.AddLink("eth9");
  net.links.back().admin_up = false;
  net.PutAddress(down, "192.0.2.5/24");
  net.PutRoute(down, "0.0.0.0/0", "192.0.2.1", 10);
  const uint32_t local = net.AddLink("veth-local");  // no gateway on it
  net.PutAddress(local, "172.16.0.1/24");
  net.PutRoute(local, "172.16.0.0/24", "", 0);

  PhysicalUplink up;
  std::string err;
  EXPECT_FALSE(FindPhysicalUplinkOn(net, net, net, &up, &err));
  EXPECT_EQ(err, "no physical IPv4 uplink for domestic DNS");

  const uint32_t eth = net.AddLink("eth0");
  net.PutAddress(eth, "198.18.0.1/30");
  net.PutRoute(eth, "0.0.0.0/0", "198.18.0.2", 100);
  ASSERT_TRUE(FindPhysicalUplinkOn(net, net, net, &up, &err)) << err;
  EXPECT_EQ(up.name, "eth0");
  EXPECT_EQ(up.ifIndex, eth);
  EXPECT_EQ(up.address, "198.18.0.1");
}

}  // namespace
