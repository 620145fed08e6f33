// WgTunnel against doubles of the driver, the route layer, DNS, ICMP and the guard.
#include "host/wireguard/wg_tunnel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>

#include "host/debug_log.h"

#include "host/wireguard/wg_route_text.h"
#include "platform/crypto/x25519.h"
#include "platform/net/ipv4.h"
#include "wg_fakes.h"

namespace {

using platform::net::FakeNet;
using platform::net::Route;
using Texts = std::vector<std::string>;

// Gives the text of a key whose 32 bytes are all equal, so a test can recognise the decoded key by
// its fill byte.
std::string KeyText(uint8_t fill) {
  WgKey k;
  k.fill(fill);
  std::string t;
  EncodeKeyBase64(k, &t);
  return t;
}

class WgTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    eth_ = net_.AddLink("eth0");
    net_.PutRoute(eth_, "0.0.0.0/0", "192.168.1.1", 100);
    net_.PutRoute(eth_, "192.168.1.0/24", "", 100);
    WgTunnel::Deps s;
    s.driver = &driver_;
    // One net double serves as route, link and address layer, so an adapter's link, its address
    // and its routes are seen consistently by all three.
    s.routes = &net_;
    s.links = &net_;
    s.addresses = &net_;
    s.dns = &dns_;
    s.icmp = &icmp_;
    s.guard = &guard_;
    s.gatewayRoute = [this](const RouteEntry& e, uint32_t, bool added) {
      // Looks the route up at the moment of the call, which lets a test prove order: "record ...
      // absent" means before the add, "forget ... absent" means after the delete.
      const bool present = !net_.RoutesTo(e.route).empty();
      gatewayRecord_.push_back((added ? "record " : "forget ") + e.route +
                               (present ? " present" : " absent"));
    };
    s.resolve = [this](const std::string& host, std::string* ip) {
      // Each lookup is noted, so a test can show that literal addresses never reach the resolver.
      resolved_.push_back(host);
      if (host != "node.example") return false;
      *ip = "203.0.113.9";
      return true;
    };
    tunnel_ = std::make_unique<WgTunnel>(s);
  }

  // A valid configuration that also exercises the defaults: port 0 becomes 51820 and MTU 0 becomes
  // 1380. The empty, IPv6 and default routes and the IPv6 DNS server are there to be left out of a
  // split tunnel.
  WgConfig Config() {
    WgConfig c;
    c.server = "203.0.113.7";
    c.port = 0;
    c.serverPublicKey = KeyText(0xbb);
    c.clientPrivateKey = KeyText(0xaa);
    c.clientIpAddress = "10.8.0.5";
    c.dnsServers = {"10.0.0.53", "fe80::1"};
    c.routes = {"10.1.0.0/16", "10.2.3.4", "", "fd00::/8", "0.0.0.0/0"};
    c.mtu = 0;
    return c;
  }

  // "prefix via gateway metric" of every route on the tunnel's link, or on eth0.
  Texts RoutesOn(uint32_t index) {
    Texts out;
    // Keeps the order of the net double's table, so expectations depend on the order in which
    // routes were added.
    for (const Route& r : net_.routes) {
      if (r.if_index != index) continue;
      std::string t = platform::net::Ipv4Text(r.destination) + "/" + std::to_string(r.prefix);
      // A zero gateway is an on-link route and is printed without "via".
      if (r.gateway) t += " via " + platform::net::Ipv4Text(r.gateway);
      out.push_back(t + " metric " + std::to_string(r.metric));
    }
    return out;
  }
  // The index is 0 until the first adapter exists; after a close it names a link that is gone.
  Texts TunnelRoutes() { return state_.if_index ? RoutesOn(state_.if_index) : Texts{}; }
  Texts PhysicalRoutes() { return RoutesOn(eth_); }
  Texts LastAllowedIps() {
    Texts out;
    // Needs at least one accepted configuration with a peer: back() on an empty list is undefined,
    // while at(0) throws.
    for (const auto& a : state_.configs.back().peers.at(0).allowed_ips) {
      out.push_back(platform::net::PrefixText({a.address.s_addr, a.cidr}));
    }
    return out;
  }
  bool TunnelLinkExists() {
    platform::net::Link l;
    // The literal must equal WgTunnel::kAdapterName, under which the fake adapter adds its link;
    // otherwise this would report false with the link still there.
    return net_.ByName("DravikVPN", &l).ok();
  }
  void ExpectNothingLeft() {
    EXPECT_FALSE(TunnelLinkExists());
    EXPECT_EQ(PhysicalRoutes(), (Texts{"0.0.0.0/0 via 192.168.1.1 metric 100",
                                       "192.168.1.0/24 metric 100"}));
    // The total catches a route left on some other link, which the check of eth0 alone cannot see.
    EXPECT_EQ(net_.routes.size(), 2u);
    // Uses count because operator[] would insert an empty entry for the adapter and spoil later
    // checks.
    EXPECT_EQ(dns_.adapterServers.count("DravikVPN"), 0u);
  }

  FakeNet net_;
  FakeWgState state_;
  // Holds the addresses of state_ and net_, so both have to be declared before it.
  FakeWgDriver driver_{&state_, &net_};
  platform::dns::FakeSystemDns dns_;
  FakeIcmpEcho icmp_;
  FakeGuard guard_;
  Texts resolved_;
  Texts gatewayRecord_;  // each call on the gateway route record, with the route's presence
  uint32_t eth_ = 0;
  // Declared last and so destroyed first: an adapter it still holds writes to state_ and net_ in
  // its destructor.
  std::unique_ptr<WgTunnel> tunnel_;
};

TEST_F(WgTunnelTest, ConnectBuildsTheSplitTunnelAndDisconnectTakesItAllDown) {
  // Starts with old text to show that success clears the error rather than leaving it alone.
  std::string err = "stale";
  ASSERT_TRUE(tunnel_->Connect(Config(), &err)) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(tunnel_->Status(), TunnelStatus::kConnected);
  EXPECT_TRUE(state_.up);

  // The listed IPv4 routes and the DNS server go into the tunnel; never a default route.
  EXPECT_EQ(TunnelRoutes(), (Texts{"10.1.0.0/16 metric 5", "10.2.3.4/32 metric 5",
                                   "10.0.0.53/32 metric 5"}));
  // The peer stays reachable outside the tunnel.
  EXPECT_EQ(PhysicalRoutes(), (Texts{"0.0.0.0/0 via 192.168.1.1 metric 100",
                                     "192.168.1.0/24 metric 100",
                                     "203.0.113.7/32 via 192.168.1.1 metric 1"}));
  platform::net::Link link;
  ASSERT_TRUE(net_.ByName("DravikVPN", &link).ok());
  // The configured MTU is 0, so this is the tunnel's own default.
  EXPECT_EQ(link.mtu, 1380u);
  std::vector<platform::net::Address> addrs;
  net_.List(link.index, &addrs);
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_EQ(platform::net::Ipv4Text(addrs[0].address), "10.8.0.5");
  // An address given without a prefix goes on the link as a single host.
  EXPECT_EQ(addrs[0].prefix, 32);

  ASSERT_EQ(state_.configs.size(), 1u);
  const auto& c = state_.configs[0];
  WgKey priv;
  priv.fill(0xaa);
  // Replacing the peers keeps one from an earlier configuration from surviving beside the new one.
  EXPECT_TRUE(c.replace_peers);
  EXPECT_EQ(*c.private_key, priv);
  ASSERT_EQ(c.peers.size(), 1u);
  EXPECT_EQ(c.peers[0].public_key[0], 0xbb);
  EXPECT_EQ(c.peers[0].persistent_keepalive, 25);
  // The port is stored in network byte order, and 51820 stands in for the configured 0.
  EXPECT_EQ(ntohs(c.peers[0].endpoint->sin_port), 51820);
  EXPECT_EQ(platform::net::Ipv4Text(c.peers[0].endpoint->sin_addr.s_addr), "203.0.113.7");
  EXPECT_TRUE(c.peers[0].replace_allowed_ips);
  EXPECT_EQ(LastAllowedIps(), (Texts{"10.1.0.0/16", "10.2.3.4/32", "10.0.0.53/32"}));
  // Only the IPv4 server is handed to the system; fe80::1 is dropped here just as it is from the
  // routes.
  EXPECT_EQ(dns_.adapterServers["DravikVPN"], (Texts{"10.0.0.53"}));
  // A split tunnel leaves the default route alone, so the guard is not asked at all.
  EXPECT_EQ(guard_.ensures, 0);

  err = "stale";
  EXPECT_TRUE(tunnel_->Disconnect(&err));
  EXPECT_EQ(err, "");
  EXPECT_EQ(tunnel_->Status(), TunnelStatus::kDisconnected);
  EXPECT_EQ(state_.closes, 1);
  ExpectNothingLeft();
  // Twice is harmless.
  EXPECT_TRUE(tunnel_->Disconnect(nullptr));
  EXPECT_EQ(state_.closes, 1);
}

TEST_F(WgTunnelTest, ThePeersHostRouteIsRecordedWheneverItExists) {
  // A kill may come between any two steps: recorded before the add, forgotten after the delete.
  ASSERT_TRUE(tunnel_->Connect(Config(), nullptr));
  // Applies that take the route away and put it back keep it covered the same way.
  std::string err;
  ASSERT_TRUE(tunnel_->ApplyNetworkConfig({"10.0.0.53"}, {"10.1.0.0/16"}, 1380, true, &err)) << err;
  EXPECT_TRUE(tunnel_->Disconnect(nullptr));
  // Connect and disconnect give one pair of entries, and the apply in between adds at least
  // another.
  ASSERT_GE(gatewayRecord_.size(), 4u);
  // An odd count would mean a record that was never forgotten, or a forget without its record.
  ASSERT_EQ(gatewayRecord_.size() % 2, 0u);
  for (size_t i = 0; i < gatewayRecord_.size(); ++i) {
    // Even entries must be records and odd ones forgets, and in both the route is absent at that
    // moment.
    EXPECT_EQ(gatewayRecord_[i], (i % 2 ? "forget" : "record") + std::string(" 203.0.113.7/32 absent"))
        << i;
  }

  // A refused add forgets what it recorded.
  gatewayRecord_.clear();
  // Refuses route adds from here on, so the route is still absent when its record is forgotten.
  net_.fail_route_add = EPERM;
  EXPECT_FALSE(tunnel_->Connect(Config(), nullptr));
  ASSERT_GE(gatewayRecord_.size(), 2u);
  EXPECT_EQ(gatewayRecord_[0], "record 203.0.113.7/32 absent");
  EXPECT_EQ(gatewayRecord_[1], "forget 203.0.113.7/32 absent");
}

TEST_F(WgTunnelTest, AnAdapterWhoseProcessEndedIsReportedLostWithItsText) {
  std::promise<std::string> lost;
  // A promise can be set only once and throws on a second call, so the test also depends on the
  // loss being reported a single time.
  tunnel_->SetLostHandler([&lost](const std::string& text) { lost.set_value(text); });
  ASSERT_TRUE(tunnel_->Connect(Config(), nullptr));
  // The watch may be reading the flag at this moment, hence the atomic store on the plain bool.
  std::atomic_ref<bool>(state_.exited).store(true);
  auto reported = lost.get_future();
  // The five seconds are only an upper limit; the wait ends as soon as the handler has run.
  ASSERT_EQ(reported.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(reported.get(), WgTunnel::kAdapterEndedText);
  EXPECT_EQ(tunnel_->Status(), TunnelStatus::kDisconnected);
  EXPECT_EQ(tunnel_->LastError(), WgTunnel::kAdapterEndedText);
  // What is left (the peer's host route, DNS) goes with the disconnect that follows.
  EXPECT_TRUE(tunnel_->Disconnect(nullptr));
  ExpectNothingLeft();
}

TEST_F(WgTunnelTest, ConnectFailuresReportTheirTextAndLeaveNothing) {
  struct Case {
    const char* name;
    std::function<void(WgConfig&)> arrange;
    std::string error_prefix;
  };
  const std::string decode = "WireGuard 密钥 Base64 解码失败（需要 32 字节 / 44 字符）";
  // Each case spoils one thing in an otherwise valid configuration, so the text it expects can
  // come only from that defect. The protocol is compared exactly, and "WireGuard" with capitals is
  // refused.
  const Case table[] = {
      {"ssl", [](WgConfig& c) { c.protocol = "ssl"; },
       "WireGuard 隧道未实现 SSL/CSTP 隧道，请改用 WireGuard 协议"},
      {"capitals", [](WgConfig& c) { c.protocol = "WireGuard"; }, "unsupported protocol: WireGuard"},
      {"no server", [](WgConfig& c) { c.server.clear(); },
       "WireGuard 缺少 server / serverPublicKey / clientPrivateKey"},
      {"31 bytes", [](WgConfig& c) { c.clientPrivateKey = "YH3qb5Lbj4zHrnvn6IUzkGf9L1+zODqf9rPlWBqD/M=="; },
       decode},
      {"no base64", [](WgConfig& c) { c.serverPublicKey = "not a key"; }, decode},
      {"unresolved", [](WgConfig& c) { c.server = "nowhere.example"; },
       "DNS resolve failed: nowhere.example"},
      {"bad route", [](WgConfig& c) { c.routes = {"10.0.0.0/40"}; }, "invalid CIDR: 10.0.0.0/40"},
      {"unreadable route", [](WgConfig& c) { c.routes = {"10.1.0.0/16", "10.1.0/16"}; },
       "invalid IPv4: 10.1.0/16"},
      {"bad address", [](WgConfig& c) { c.clientIpAddress = "10.8.0/24"; },
       "invalid IPv4: 10.8.0/24"},
  };
  for (const Case& k : table) {
    WgConfig c = Config();
    k.arrange(c);
    std::string err;
    EXPECT_FALSE(tunnel_->Connect(c, &err)) << k.name;
    // Compares only the start of the text, so details appended to it do not matter.
    EXPECT_EQ(err.rfind(k.error_prefix, 0), 0u) << k.name << ": " << err;
    EXPECT_EQ(tunnel_->LastError(), err) << k.name;
    EXPECT_EQ(tunnel_->Status(), TunnelStatus::kDisconnected) << k.name;
    // Checked after each case because they share one tunnel, and anything left behind would
    // mislead the next.
    ExpectNothingLeft();
  }
  // Of all the cases only the one with a host name got as far as the resolver; the others either
  // failed or had a literal server address.
  EXPECT_EQ(resolved_, (Texts{"nowhere.example"}));
}

TEST_F(WgTunnelTest, SystemRefusalsFailTheConnectAndCloseTheAdapter) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error_prefix;
  };
  // EPERM and EACCES both print as 0x5, so it is the text before the bracket that tells which step
  // failed.
  const Case table[] = {
      {"load", [&] { state_.fail_load = ENOENT; },
       "无法加载 wireguard-go（WireGuard 用户态实现），请确认安装包完整 [0x2 "},
      {"create", [&] { state_.fail_create = EPERM; },
       "创建 WireGuard 适配器失败（需管理员权限） [0x5 "},
      {"address", [&] { net_.fail_addresses = EACCES; }, "Addresses::Add failed [0x5 "},
      {"configuration", [&] { state_.fail_set = EINVAL; },
       "Adapter::SetConfiguration failed [0x57 Invalid argument]"},
      {"state", [&] { state_.fail_state = EBUSY; }, "Adapter::SetAdapterState(UP) failed [0xaa "},
      // A route that is not made is not a connected tunnel.
      {"route", [&] { net_.fail_route_add = ENOBUFS; },
       "Routes::Add(10.1.0.0/16) failed [0x8 "},
  };
  for (const Case& k : table) {
    // Assigned in place because driver_ keeps a pointer to this object. It clears the counters
    // along with the scripted failures, so each case starts from zero.
    state_ = FakeWgState{};
    net_.fail_addresses = net_.fail_route_add = 0;
    k.arrange();
    std::string err;
    EXPECT_FALSE(tunnel_->Connect(Config(), &err)) << k.name;
    EXPECT_EQ(err.rfind(k.error_prefix, 0), 0u) << k.name << ": " << err;
    EXPECT_EQ(tunnel_->LastError(), err);
    EXPECT_EQ(tunnel_->Status(), TunnelStatus::kDisconnected);
    // Holds both when no adapter was made (0 - 0) and when one was made and then closed (1 - 1).
    EXPECT_EQ(state_.creates - state_.closes, 0) << k.name;
    net_.fail_route_add = 0;
    ExpectNothingLeft();
  }
}

TEST_F(WgTunnelTest, ReconnectReplacesTheOldTunnel) {
  ASSERT_TRUE(tunnel_->Connect(Config(), nullptr));
  WgConfig second = Config();
  second.server = "node.example";
  second.routes = {"10.9.0.0/16"};
  second.dnsServers = {};
  second.clientIpAddress = "";
  ASSERT_TRUE(tunnel_->Connect(second, nullptr));
  EXPECT_EQ(state_.creates, 2);
  // One close for two creates: the first adapter is gone and the second is in use.
  EXPECT_EQ(state_.closes, 1);
  EXPECT_EQ(TunnelRoutes(), (Texts{"10.9.0.0/16 metric 5"}));
  EXPECT_EQ(PhysicalRoutes().back(), "203.0.113.9/32 via 192.168.1.1 metric 1");
  EXPECT_EQ(PhysicalRoutes().size(), 3u);
  std::vector<platform::net::Address> addrs;
  net_.List(state_.if_index, &addrs);
  ASSERT_EQ(addrs.size(), 1u);
  // With an empty client address the tunnel falls back to this one.
  EXPECT_EQ(platform::net::Ipv4Text(addrs[0].address), "10.0.0.2");
  // The old adapter's DNS went with it; the new one names none.
  EXPECT_EQ(dns_.adapterServers.count("DravikVPN"), 0u);
}

TEST_F(WgTunnelTest, FailedReconnectNeverLeavesTheOldTunnelRouted) {
  ASSERT_TRUE(tunnel_->Connect(Config(), nullptr));
  WgConfig bad = Config();
  // The key cannot be decoded, yet the running tunnel is still taken down: a failed reconnect ends
  // disconnected instead of staying on the earlier settings.
  bad.clientPrivateKey = "x";
  EXPECT_FALSE(tunnel_->Connect(bad, nullptr));
  EXPECT_EQ(tunnel_->Status(), TunnelStatus::kDisconnected);
  ExpectNothingLeft();
}

TEST_F(WgTunnelTest, EntriesNamingOneNetworkAreOneRouteAndOneAllowedIp) {
  WgConfig c = Config();
  c.dnsServers = {"10.2.3.4"};
  c.routes = {"198.19.110.7/24", "198.19.110.0/24abc", "10.2.3.4", "10.2.3.4/32", "198.19.120.9/23"};
  std::string err;
  ASSERT_TRUE(tunnel_->Connect(c, &err)) << err;
  EXPECT_EQ(TunnelRoutes(), (Texts{"198.19.110.0/24 metric 5", "10.2.3.4/32 metric 5",
                                   "198.19.120.0/23 metric 5"}));
  EXPECT_EQ(LastAllowedIps(), (Texts{"198.19.110.0/24", "10.2.3.4/32", "198.19.120.0/23"}));
  const uint32_t tun = state_.if_index;
  tunnel_->Disconnect(nullptr);
  // One delete for each route that was added, not for each entry of the configuration. A second
  // delete of the same route would raise the count.
  EXPECT_EQ(std::count_if(net_.deleted.begin(), net_.deleted.end(),
                          [&](const Route& r) { return r.if_index == tun; }),
            3)
      << "each taken away as it went on";
  ExpectNothingLeft();
}

TEST_F(WgTunnelTest, AnAdapterLeftByAnEarlierRunIsTakenOver) {
  // The driver's OpenAdapter now succeeds, so the connect must use that adapter and never reach
  // CreateAdapter.
  state_.open_existing = true;
  ASSERT_TRUE(tunnel_->Connect(Config(), nullptr));
  EXPECT_EQ(state_.opens, 1);
  EXPECT_EQ(state_.creates, 0);
}

TEST_F(WgTunnelTest, FullTunnelThroughApplyNetworkConfigAndBack) {
  std::string err;
  // Without a connected tunnel the update is refused before any setting is applied.
  EXPECT_FALSE(tunnel_->ApplyNetworkConfig({}, {}, 0, false, &err));
  EXPECT_EQ(err, "隧道未连接");
  ASSERT_TRUE(tunnel_->Connect(Config(), nullptr));

  ASSERT_TRUE(
      tunnel_->ApplyNetworkConfig({"10.0.0.53"}, {"10.1.0.0/16", "0.0.0.0"}, 1400, false, &err))
      << err;
  EXPECT_EQ(TunnelRoutes(), (Texts{"10.1.0.0/16 metric 5", "0.0.0.0/1 metric 5",
                                   "128.0.0.0/1 metric 5"}));
  // WireGuard itself is given the whole default, not the halves, and the DNS server stays listed.
  EXPECT_EQ(LastAllowedIps(), (Texts{"10.1.0.0/16", "0.0.0.0/0", "10.0.0.53/32"}));
  EXPECT_EQ(guard_.ensures, 1);
  // The guard is told the tunnel's own interface, so that it is not taken for the physical one.
  EXPECT_EQ(guard_.excluded[0], state_.if_index);
  // The /32 beats the /1 halves, which keeps the tunnel's packets to its peer from being routed
  // into the tunnel.
  EXPECT_EQ(PhysicalRoutes().back(), "203.0.113.7/32 via 192.168.1.1 metric 1");
  platform::net::Link link;
  net_.ByName("DravikVPN", &link);
  EXPECT_EQ(link.mtu, 1400u);

  // Back to split: the halves go, the DNS server comes back as a host route.
  ASSERT_TRUE(tunnel_->ApplyNetworkConfig({"10.0.0.53"}, {"10.1.0.0/16"}, 0, true, &err));
  EXPECT_EQ(TunnelRoutes(), (Texts{"10.1.0.0/16 metric 5", "10.0.0.53/32 metric 5"}));
  EXPECT_EQ(LastAllowedIps(), (Texts{"10.1.0.0/16", "10.0.0.53/32"}));
  net_.ByName("DravikVPN", &link);
  EXPECT_EQ(link.mtu, 1400u);  // MTU 0 changes nothing

  tunnel_->Disconnect(nullptr);
  ExpectNothingLeft();
  EXPECT_GE(guard_.restores, 1);
}

TEST_F(WgTunnelTest, ApplyDefaultRouteAddsOneDefaultOnly) {
  ASSERT_TRUE(tunnel_->Connect(Config(), nullptr));
  std::string err;
  ASSERT_TRUE(tunnel_->ApplyDefaultRoute(&err)) << err;
  ASSERT_TRUE(tunnel_->ApplyDefaultRoute(&err)) << err;
  // One configuration from the connect and one from each of the two calls.
  EXPECT_EQ(state_.configs.size(), 3u);  // pushed again each time
  // The second call must find both halves in place and not add them again.
  EXPECT_EQ(net_.RoutesTo("0.0.0.0/1", state_.if_index).size(), 1u);
  EXPECT_EQ(net_.RoutesTo("128.0.0.0/1", state_.if_index).size(), 1u);
  EXPECT_EQ(LastAllowedIps(), (Texts{"10.1.0.0/16", "10.2.3.4/32", "0.0.0.0/0",
                                     "10.0.0.53/32"}));
  tunnel_->Disconnect(nullptr);
  ExpectNothingLeft();
}

TEST_F(WgTunnelTest, DefaultRouteRefusedWithoutAPhysicalGateway) {
  ASSERT_TRUE(tunnel_->Connect(Config(), nullptr));
  // Set only after the connect, to show that the default is refused on a running tunnel.
  guard_.refuse = true;
  const std::string refusal = "no physical default gateway; refusing VPN 0.0.0.0/0 (would blackhole)";
  std::string err;
  EXPECT_FALSE(tunnel_->ApplyDefaultRoute(&err));
  EXPECT_EQ(err, refusal);
  // The last accepted list still ends with the DNS server and the halves are missing, so the
  // refusal came before routes or peer were changed.
  EXPECT_EQ(LastAllowedIps().back(), "10.0.0.53/32");
  EXPECT_TRUE(net_.RoutesTo("0.0.0.0/1", state_.if_index).empty());
  // An empty route list with false as the fourth argument asks for the default as well, and so
  // meets the same refusal.
  EXPECT_FALSE(tunnel_->ApplyNetworkConfig({}, {}, 0, false, &err));
  EXPECT_EQ(err, refusal);
  // A refused default is not a lost tunnel: it stays up with its split routes.
  EXPECT_EQ(tunnel_->Status(), TunnelStatus::kConnected);
}

TEST_F(WgTunnelTest, RefusedMtuFailsTheUpdate) {
  ASSERT_TRUE(tunnel_->Connect(Config(), nullptr));
  // Set after the connect, so that only the update runs into it.
  net_.fail_links = EINVAL;
  std::string err;
  EXPECT_FALSE(tunnel_->ApplyNetworkConfig({}, {"10.1.0.0/16"}, 9000, true, &err));
  EXPECT_EQ(err.rfind("Links::SetMtu failed [0x57", 0), 0u) << err;
}

TEST_F(WgTunnelTest, NoHostRouteWhenThePeerIsReachedThroughTheTunnel) {
  ASSERT_TRUE(tunnel_->Connect(Config(), nullptr));
  // Same prefix as the host route on eth0 but metric 0 against 1, so the best way to the peer now
  // leads into the tunnel.
  net_.PutRoute(state_.if_index, "203.0.113.7/32", "", 0);  // now the tunnel's best
  const size_t added = net_.added.size();
  ASSERT_TRUE(tunnel_->ApplyDefaultRoute(nullptr));
  // The halves have prefix 1, so a 32 among the new routes would be a host route, which must not
  // be made from a path through the tunnel itself.
  for (size_t i = added; i < net_.added.size(); ++i) EXPECT_NE(net_.added[i].prefix, 32);
}

TEST_F(WgTunnelTest, StatsReadTheFirstPeersCounters) {
  uint64_t rx = 7, tx = 7;
  // Without a connection the call succeeds and overwrites the sevens with zeros.
  EXPECT_TRUE(tunnel_->Stats(&rx, &tx, nullptr));
  EXPECT_EQ(rx + tx, 0u);
  ASSERT_TRUE(tunnel_->Connect(Config(), nullptr));
  // The peer list starts empty and must be sized before its first element is set.
  state_.stats.peers.resize(1);
  state_.stats.peers[0].rx_bytes = 100;
  state_.stats.peers[0].tx_bytes = 200;
  EXPECT_TRUE(tunnel_->Stats(&rx, &tx, nullptr));
  EXPECT_EQ(rx, 100u);
  EXPECT_EQ(tx, 200u);
  state_.fail_get = ECONNREFUSED;
  std::string err;
  EXPECT_FALSE(tunnel_->Stats(&rx, &tx, &err));
  // A failed read also zeroes the counters, so a caller that ignores the result does not keep the
  // 100 and 200 from before.
  EXPECT_EQ(rx + tx, 0u);
  EXPECT_EQ(err.rfind("0x4c9 ", 0), 0u) << err;
  EXPECT_EQ(tunnel_->LastError(), err);
}

TEST_F(WgTunnelTest, EachNewHandshakeIsLoggedOnce) {
  ASSERT_TRUE(tunnel_->Connect(Config(), nullptr));
  state_.stats.peers.resize(1);
  // Unusual numbers, so the line can be told apart from other handshake lines in the same log.
  state_.stats.peers[0].rx_bytes = 4242001;
  state_.stats.peers[0].tx_bytes = 4242002;
  auto lines = [] {
    int n = 0;
    // The older file too: the log may turn meanwhile.
    for (const std::string& path : {DebugLogPath() + ".1", DebugLogPath()}) {
      std::ifstream f(path);
      for (std::string l; std::getline(f, l);) {
        // The comparison adds 1 for a matching line and 0 otherwise.
        n += l.find("Wg handshake ok rx=4242001 tx=4242002") != std::string::npos;
      }
    }
    return n;
  };
  // The log can already hold such lines, so only the growth from here is compared.
  const int before = lines();
  EXPECT_TRUE(tunnel_->Stats(nullptr, nullptr, nullptr));  // no handshake yet
  state_.stats.peers[0].last_handshake_ns = 1700000000123456789ull;
  EXPECT_TRUE(tunnel_->Stats(nullptr, nullptr, nullptr));
  // The handshake time is unchanged, so this call must log nothing.
  EXPECT_TRUE(tunnel_->Stats(nullptr, nullptr, nullptr));
  EXPECT_EQ(lines(), before + 1);
  // One nanosecond more already counts as a new handshake, so the full value is compared and not
  // whole seconds.
  state_.stats.peers[0].last_handshake_ns += 1;
  EXPECT_TRUE(tunnel_->Stats(nullptr, nullptr, nullptr));
  EXPECT_EQ(lines(), before + 2);
}

TEST_F(WgTunnelTest, PingCountsOnlyAnEchoReply) {
  std::string err;
  tunnel_->Connect(WgConfig{}, nullptr);  // leaves a last error behind
  // Kept for comparison: a failed ping reports through its own error argument and does not replace
  // the tunnel's last error.
  const std::string before = tunnel_->LastError();
  EXPECT_FALSE(tunnel_->PingGateway("", &err));
  EXPECT_EQ(err, "empty gateway");
  EXPECT_EQ(tunnel_->LastError(), before);
  EXPECT_FALSE(tunnel_->PingGateway("gateway", &err));
  EXPECT_EQ(err, "invalid gateway IP");
  // Neither the empty nor the unreadable gateway got as far as sending an echo.
  EXPECT_TRUE(icmp_.targets.empty());

  EXPECT_TRUE(tunnel_->PingGateway("10.0.0.1", &err));
  EXPECT_EQ(icmp_.timeout, 1500);
  icmp_.result = platform::net::EchoResult::kNoReply;
  icmp_.error = EHOSTUNREACH;  // an ICMP error is no answer
  EXPECT_FALSE(tunnel_->PingGateway("10.0.0.1", &err));
  EXPECT_EQ(err.rfind("ping timeout/failed [0x2751 ", 0), 0u) << err;
  icmp_.error = ETIMEDOUT;
  // Both failures share the leading text, and the code in brackets tells an unreachable host from
  // a timeout.
  EXPECT_FALSE(tunnel_->PingGateway("10.0.0.1", &err));
  EXPECT_EQ(err.rfind("ping timeout/failed [0x274c ", 0), 0u) << err;
}

// Uses the real echo, so the host must allow the process to send ICMP. No other dependency is set,
// since a ping needs only this one.
TEST(WgTunnelIcmp, LoopbackAnswers) {
  platform::net::LinuxIcmpEcho icmp;
  WgTunnel::Deps s;
  s.icmp = &icmp;
  WgTunnel t(s);
  std::string err;
  EXPECT_TRUE(t.PingGateway("127.0.0.1", &err)) << err;
}

TEST(WgTunnelKeys, GeneratedPairsAgree) {
  // Generating keys needs neither a driver nor a connection, so the dependencies stay empty.
  WgTunnel t{WgTunnel::Deps{}};
  std::string priv, pub, priv2, pub2;
  ASSERT_TRUE(t.GenerateKeyPair(&priv, &pub, nullptr));
  ASSERT_TRUE(t.GenerateKeyPair(&priv2, &pub2, nullptr));
  EXPECT_EQ(priv.size(), 44u);
  EXPECT_EQ(pub.size(), 44u);
  EXPECT_NE(priv, priv2);
  WgKey p{}, q{};
  ASSERT_TRUE(DecodeKeyBase64(priv, &p, nullptr));
  ASSERT_TRUE(DecodeKeyBase64(pub, &q, nullptr));
  platform::crypto::X25519Key derived{};
  // Comparing the derived key with the decoded public one proves that the two texts belong
  // together and were not returned in swapped order.
  ASSERT_TRUE(platform::crypto::X25519PublicFromPrivate(p, &derived));
  EXPECT_EQ(derived, q);
}

}  // namespace
