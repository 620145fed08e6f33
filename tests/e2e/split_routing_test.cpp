// A split tunnel whose route list names everything in other spellings ("1.2.3.4/0",
// "0.0.0.0/00", ...) beside one intranet: on WireGuard against wireguard-go and on SSL
// against ocserv, at connect and again after an apply, the intranet goes through the tunnel
// and everything else by the machine's own route.
#include <string>
#include <vector>

#include "host/ssl/ssl_tunnel.h"
#include "host/wireguard/wg_tunnel.h"
#include "rig/ocserv_gateway.h"
#include "rig/rig.h"
#include "rig/wg_peer.h"

namespace {

using namespace std::chrono_literals;

// Each names the whole address space.
const std::vector<std::string> kDefaultSpellings = {"1.2.3.4/0", "0.0.0.0/00", "0.0.0.0/0 "};

// Gives back only the text; the exit status is dropped, so callers judge a command by what it
// printed.
std::string Out(const std::string& script) { return rig::Run({"sh", "-c", script}, 10s).output; }

// One echo with two seconds for the reply and no second try, so a single lost packet fails the
// check.
bool Ping(const std::string& ip) { return rig::Run({"ping", "-c", "1", "-W", "2", ip}, 10s).ok(); }

// Inside the client: what a split tunnel on `adapter` leaves and takes. `uplink` is the
// physical interface, `outside` answers only what does not come through the tunnel.
void ExpectSplit(const std::string& adapter, const std::string& uplink,
                 const std::string& intranet_host, const std::string& outside) {
  const std::string on_adapter = Out("ip -4 route show dev " + adapter);
  // The two /1 networks count as well: together they cover every IPv4 address and, being longer
  // prefixes, win over a default route that is still in place.
  for (const char* whole : {"default", "0.0.0.0/1", "128.0.0.0/1", "0.0.0.0/0"}) {
    EXPECT_EQ(on_adapter.find(whole), std::string::npos) << whole << " on " << adapter << ":\n"
                                                         << on_adapter;
  }
  EXPECT_TRUE(Ping(intranet_host)) << "intranet through the tunnel";
  // Asks the kernel which route it would pick, without sending anything. The spaces around the
  // device name keep "up0" from matching a longer name such as "up01".
  const std::string way = Out("ip -4 route get " + outside);
  EXPECT_NE(way.find(" dev " + uplink + " "), std::string::npos) << way;
  EXPECT_TRUE(Ping(outside)) << "an outside address by the machine's own route";
}

std::vector<std::string> WithIntranet(const std::string& intranet) {
  std::vector<std::string> routes = kDefaultSpellings;
  routes.push_back(intranet);
  return routes;
}

using SplitRoutingWg = wge2e::WgPeerFixture;

TEST_F(SplitRoutingWg, DefaultEntriesStayOutOfTheAdapterAndTheAllowedIps) {
  const std::string client_priv = wge2e::Trim(rig::ShOk("wg genkey"));
  // The server has to know the client's public key before Connect, or it would not answer the
  // handshake.
  AllowClient(wge2e::Trim(rig::ShOk("echo " + client_priv + " | wg pubkey")));
  server_->AddLoAddress("198.19.110.1/32");
  // Packets for the intranet that arrive on the physical link are dropped, while those out of the
  // tunnel come in on another interface. A ping reply therefore proves the tunnel was used. The
  // table and chain must already exist here.
  server_->ShOk("nft add rule ip tbqwg in iifname down0 ip daddr 198.19.110.0/24 drop");
  const rig::Subnet outside = rig::AllocateSubnet();
  AddOutsideOnlyAddress(outside.first);
  WgConfig config = Config(client_priv);
  config.routes = WithIntranet("198.19.110.0/24");
  const std::string outside_ip = outside.first;
  rig::InNetnsOptions opt;
  opt.limit = 90s;
  ASSERT_TRUE(rig::InNetns(*client_, [&] {
    const std::string before = Out("ip -4 route show table main");
    WgTunnel tunnel;
    std::string e;
    auto expect_split = [&] {
      ExpectSplit("DravikVPN", "up0", "198.19.110.1", outside_ip);
      // WireGuard keeps its own list of addresses per peer, apart from the routing table, so a
      // default entry could sit here without showing up in the adapter's routes.
      const std::string allowed = Out("wg show DravikVPN allowed-ips");
      EXPECT_EQ(allowed.find("0.0.0.0/0"), std::string::npos) << allowed;
    };
    ASSERT_TRUE(tunnel.Connect(config, &e)) << e;
    {
      SCOPED_TRACE("connect");
      expect_split();
    }
    // The same routes go to the live tunnel again, so the filtering must hold on this path too,
    // not just in Connect.
    ASSERT_TRUE(tunnel.ApplyNetworkConfig(config.dnsServers, config.routes, 0, true, &e)) << e;
    {
      SCOPED_TRACE("apply");
      expect_split();
    }
    EXPECT_TRUE(tunnel.Disconnect(&e));
    // Compares the whole table as text with the one taken before Connect, so one leftover, missing
    // or changed route fails.
    EXPECT_EQ(Out("ip -4 route show table main"), before);
  }, opt));
}

TEST(SplitRoutingSsl, DefaultEntriesStayOutOfTheAdapter) {
  TBQ_REQUIRE_ROOT();
  rig::Netns client("splitc"), gw_ns("splitg");
  rig::Veth link(client, gw_ns, "uplink0", "down0");
  // This is the machine's own route that outside traffic must keep using while the tunnel is up.
  client.SetDefaultRoute(link.addr_b);
  rig::OcservGateway gw(gw_ns, rig::SplitTunnelOptions(link.addr_b));
  gw.AddTunnelOnlyAddress(rig::kInsideHost);
  const rig::Subnet outside = rig::AllocateSubnet();
  gw.AddOutsideOnlyAddress(outside.first);
  // Must come before Connect, because the client verifies the gateway's certificate against this
  // test CA.
  client.InstallTrustStore(gw.ca_pem());
  const std::string outside_ip = outside.first;
  rig::InNetnsOptions opt;
  opt.limit = 90s;
  ASSERT_TRUE(rig::InNetns(client, [&] {
    const std::string before = Out("ip -4 route show table main");
    SslConfig c;
    c.server = gw.host();
    c.port = gw.tcp_port();
    c.sessionCookie = gw.LoginCookie();
    c.splitRouting = true;
    c.routes = WithIntranet(rig::kInsideNet);
    c.mtu = 1300;
    SslTunnel t;
    std::string err;
    ASSERT_TRUE(t.Connect(c, &err)) << err;
    {
      SCOPED_TRACE("connect");
      ExpectSplit("DravikSSL", "uplink0", rig::kInsideHost, outside_ip);
    }
    ASSERT_TRUE(t.ApplyNetworkConfig({}, c.routes, 1300, true, &err)) << err;
    {
      SCOPED_TRACE("apply");
      ExpectSplit("DravikSSL", "uplink0", rig::kInsideHost, outside_ip);
    }
    EXPECT_TRUE(t.Disconnect(nullptr));
    EXPECT_EQ(Out("ip -4 route show table main"), before);
  }, opt));
  // Read after the client is done, so it covers both rounds: even one stray intranet packet on the
  // physical link fails the test, although the pings succeeded.
  EXPECT_EQ(gw.TunnelOnlyDrops(), 0u) << "the intranet went around the tunnel";
}

}  // namespace
