// WgTunnel against a wireguard-go peer in another namespace. The client side is our WgTunnel
// in-process inside the client namespace (its own /var/run/wireguard); the peer is
// wireguard-go configured with `wg set` under a name unique to this run.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/route_guard/physical_default.h"
#include "host/wireguard/wg_tunnel.h"
#include "rig/rig.h"
#include "rig/wg_peer.h"

namespace {

using namespace wge2e;
using WgTunnelE2E = WgPeerFixture;

TEST_F(WgTunnelE2E, SplitAndFullTunnelAgainstAWireguardGoPeer) {
  // The client's key pair comes from the tunnel itself; `wg pubkey` must agree with it.
  std::string client_priv, client_pub, err;
  {
    WgTunnel keys{WgTunnel::Deps{}};
    ASSERT_TRUE(keys.GenerateKeyPair(&client_priv, &client_pub, &err)) << err;
  }
  EXPECT_EQ(Trim(rig::ShOk("echo " + client_priv + " | wg pubkey")), client_pub);
  AllowClient(client_pub);
  const WgConfig config = Config(client_priv);
  const std::string far_live = far_.first, far_error = far_.second, silent = silent_.first;
  const std::string peer_inner = inner_.first, endpoint = link_->addr_b;
  const std::string snap = SystemPhysicalDefault().SnapshotPath();
  std::filesystem::remove(snap);

  rig::InNetnsOptions opt;
  opt.limit = std::chrono::seconds(120);
  ASSERT_TRUE(rig::InNetns(*client_, [&] {
    const std::string routes_before = Out({"ip", "-4", "route", "show", "table", "main"});
    EXPECT_FALSE(Ok({"ping", "-c", "1", "-W", "1", far_live})) << "reachable without the tunnel";

    WgTunnel tunnel;
    std::string e;
    ASSERT_TRUE(tunnel.Connect(config, &e)) << e;
    EXPECT_EQ(tunnel.Status(), TunnelStatus::kConnected);
    EXPECT_NE(Out({"ip", "link", "show", "DravikVPN"}).find("mtu 1380"), std::string::npos);

    // Split: exactly the given routes and the DNS server on the adapter, the peer outside.
    EXPECT_EQ(Lines(Out({"ip", "-4", "route", "show", "dev", "DravikVPN"})),
              Sorted({
                  config.routes[0] + " proto static scope link metric 5",
                  config.routes[1] + " proto static scope link metric 5",
                  config.routes[2] + " proto static scope link metric 5",
                  peer_inner + " proto static scope link metric 5",
              }));
    EXPECT_EQ(Lines(Out({"ip", "-4", "route", "show", endpoint + "/32"})),
              (std::vector<std::string>{endpoint + " dev up0 proto static scope link metric 1"}));

    // Through the tunnel to an address only the peer has; the counters grow.
    EXPECT_TRUE(Ok({"ping", "-c", "3", "-i", "0.2", "-W", "2", far_live}));
    uint64_t rx1 = 0, tx1 = 0, rx2 = 0, tx2 = 0;
    EXPECT_TRUE(tunnel.Stats(&rx1, &tx1, &e)) << e;
    EXPECT_GT(rx1, 0u);
    EXPECT_GT(tx1, 0u);
    EXPECT_TRUE(Ok({"ping", "-c", "3", "-i", "0.2", "-W", "2", far_live}));
    EXPECT_TRUE(tunnel.Stats(&rx2, &tx2, &e));
    EXPECT_GT(rx2, rx1);
    EXPECT_GT(tx2, tx1);

    // Only an echo reply counts.
    EXPECT_TRUE(tunnel.PingGateway(peer_inner, &e)) << e;
    EXPECT_FALSE(tunnel.PingGateway(silent, &e));
    EXPECT_EQ(e.rfind("ping timeout/failed [", 0), 0u) << e;
    EXPECT_FALSE(tunnel.PingGateway(far_error, &e));
    EXPECT_EQ(e.rfind("ping timeout/failed [", 0), 0u) << e;
    // The same through an ICMP datagram socket, once this namespace allows them (above it
    // took the raw socket).
    ASSERT_TRUE(Ok({"sysctl", "-qw", "net.ipv4.ping_group_range=0 2147483647"}));
    EXPECT_TRUE(tunnel.PingGateway(peer_inner, &e)) << e;
    EXPECT_FALSE(tunnel.PingGateway(far_error, &e));

    // The namespace's resolv.conf names the tunnel's DNS server.
    EXPECT_NE(ReadFile("/etc/resolv.conf").find("nameserver " + peer_inner), std::string::npos)
        << ReadFile("/etc/resolv.conf");

    // Full tunnel: the two halves on the adapter, the physical default kept and saved.
    ASSERT_TRUE(tunnel.ApplyDefaultRoute(&e)) << e;
    std::string table = Out({"ip", "-4", "route", "show", "table", "main"});
    EXPECT_NE(table.find("0.0.0.0/1 dev DravikVPN"), std::string::npos) << table;
    EXPECT_NE(table.find("128.0.0.0/1 dev DravikVPN"), std::string::npos) << table;
    EXPECT_NE(table.find("default via " + endpoint + " dev up0"), std::string::npos) << table;
    EXPECT_NE(table.find(endpoint + " dev up0 proto static scope link metric 1"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(snap));
    EXPECT_TRUE(Ok({"ping", "-c", "2", "-i", "0.2", "-W", "2", far_live}));

    // Back to split, then full again through the network configuration.
    ASSERT_TRUE(tunnel.ApplyNetworkConfig(config.dnsServers, config.routes, 0, true, &e)) << e;
    table = Out({"ip", "-4", "route", "show", "table", "main"});
    EXPECT_EQ(table.find("0.0.0.0/1"), std::string::npos) << table;
    ASSERT_TRUE(tunnel.ApplyNetworkConfig(config.dnsServers, {}, 1360, false, &e)) << e;
    EXPECT_EQ(Lines(Out({"ip", "-4", "route", "show", "dev", "DravikVPN"})),
              (std::vector<std::string>{"0.0.0.0/1 proto static scope link metric 5",
                                        "128.0.0.0/1 proto static scope link metric 5"}));
    EXPECT_NE(Out({"ip", "link", "show", "DravikVPN"}).find("mtu 1360"), std::string::npos);
    EXPECT_TRUE(Ok({"ping", "-c", "2", "-i", "0.2", "-W", "2", far_live}));

    // Everything goes with the disconnect.
    EXPECT_TRUE(tunnel.Disconnect(&e));
    EXPECT_EQ(tunnel.Status(), TunnelStatus::kDisconnected);
    EXPECT_FALSE(Ok({"ip", "link", "show", "DravikVPN"}));
    EXPECT_FALSE(std::filesystem::exists("/var/run/wireguard/DravikVPN.sock"));
    EXPECT_EQ(Out({"ip", "-4", "route", "show", "table", "main"}), routes_before);
    EXPECT_FALSE(std::filesystem::exists(snap));
    EXPECT_FALSE(Ok({"ping", "-c", "1", "-W", "1", far_live}));
  }, opt));
  // Given back byte for byte.
  EXPECT_EQ(ReadFile(client_->EtcDir() + "/resolv.conf"), kResolvConf);
}

TEST_F(WgTunnelE2E, AFailedReconnectTakesTheOldTunnelDown) {
  std::string client_priv = Trim(rig::ShOk("wg genkey"));
  AllowClient(Trim(rig::ShOk("echo " + client_priv + " | wg pubkey")));
  const WgConfig config = Config(client_priv);
  const std::string far_live = far_.first;
  ASSERT_TRUE(rig::InNetns(*client_, [&] {
    const std::string routes_before = Out({"ip", "-4", "route", "show", "table", "main"});
    WgTunnel tunnel;
    std::string e;
    ASSERT_TRUE(tunnel.Connect(config, &e)) << e;
    EXPECT_TRUE(Ok({"ping", "-c", "2", "-i", "0.2", "-W", "2", far_live}));
    WgConfig bad = config;
    bad.serverPublicKey = "short";
    EXPECT_FALSE(tunnel.Connect(bad, &e));
    EXPECT_EQ(tunnel.Status(), TunnelStatus::kDisconnected);
    EXPECT_FALSE(Ok({"ip", "link", "show", "DravikVPN"}));
    EXPECT_EQ(Out({"ip", "-4", "route", "show", "table", "main"}), routes_before);
    // A fresh connect after that works again, and so does one over a running tunnel.
    ASSERT_TRUE(tunnel.Connect(config, &e)) << e;
    EXPECT_TRUE(Ok({"ping", "-c", "2", "-i", "0.2", "-W", "2", far_live}));
    ASSERT_TRUE(tunnel.Connect(config, &e)) << e;
    EXPECT_TRUE(Ok({"ping", "-c", "2", "-i", "0.2", "-W", "2", far_live}));
    EXPECT_EQ(Lines(Out({"ip", "-4", "route", "show", "dev", "DravikVPN"})).size(), 4u);
  }));
  EXPECT_EQ(ReadFile(client_->EtcDir() + "/resolv.conf"), kResolvConf);
}

TEST_F(WgTunnelE2E, RoutesAsTheServiceWritesThemAreTheirNetworksOnTheAdapter) {
  std::string client_priv = Trim(rig::ShOk("wg genkey"));
  AllowClient(Trim(rig::ShOk("echo " + client_priv + " | wg pubkey")));
  // Two networks behind the peer, reachable only through the tunnel.
  server_->AddLoAddress("198.19.110.1/32");
  server_->AddLoAddress("198.19.111.1/32");
  server_->ShOk("nft add rule ip tbqwg in iifname down0 ip daddr 198.19.110.0/23 drop");
  WgConfig config = Config(client_priv);
  // Host bits set, and text after the prefix, as generated route tables have them.
  config.routes = {inner_.network + "/30", "198.19.110.7/24", "198.19.111.0/24abc",
                   "198.19.110.0/24"};
  const std::string peer_inner = inner_.first;
  ASSERT_TRUE(rig::InNetns(*client_, [&] {
    const std::string routes_before = Out({"ip", "-4", "route", "show", "table", "main"});
    EXPECT_FALSE(Ok({"ping", "-c", "1", "-W", "1", "198.19.111.1"})) << "reachable without the tunnel";
    WgTunnel tunnel;
    std::string e;
    ASSERT_TRUE(tunnel.Connect(config, &e)) << e;
    EXPECT_EQ(Lines(Out({"ip", "-4", "route", "show", "dev", "DravikVPN"})),
              Sorted({inner_.network + "/30 proto static scope link metric 5",
                      "198.19.110.0/24 proto static scope link metric 5",
                      "198.19.111.0/24 proto static scope link metric 5",
                      peer_inner + " proto static scope link metric 5"}));
    // One allowed IP per network.
    const std::string allowed = Out({"wg", "show", "DravikVPN", "allowed-ips"});
    for (const std::string net : {"198.19.110.0/24", "198.19.111.0/24"}) {
      const size_t at = allowed.find(net);
      EXPECT_TRUE(at != std::string::npos && allowed.find(net, at + 1) == std::string::npos)
          << allowed;
    }
    EXPECT_TRUE(Ok({"ping", "-c", "2", "-i", "0.2", "-W", "2", "198.19.110.1"}));
    EXPECT_TRUE(Ok({"ping", "-c", "2", "-i", "0.2", "-W", "2", "198.19.111.1"}));
    EXPECT_TRUE(tunnel.Disconnect(&e));
    EXPECT_EQ(Out({"ip", "-4", "route", "show", "table", "main"}), routes_before);
  }));
}

}  // namespace
