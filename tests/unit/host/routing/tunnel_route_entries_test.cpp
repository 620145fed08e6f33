// One route list on both tunnels: every spelling of an entry is the same route on the SSL
// adapter as on the WireGuard adapter and among the peer's allowed IPs, with split routing on
// and off. A default entry in any spelling stays out of a split tunnel.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/debug_log.h"
#include "host/ssl/ssl_tunnel.h"
#include "host/wireguard/wg_keys.h"
#include "host/wireguard/wg_tunnel.h"
#include "platform/net/ipv4.h"
#include "platform/testing/fake_net.h"
#include "platform/testing/fake_system_dns.h"
#include "tests/unit/host/ssl/fake_tun.h"
#include "tests/unit/host/ssl/ssl_tunnel_access.h"
#include "tests/unit/host/wireguard/wg_fakes.h"

namespace {

namespace net = platform::net;
using Texts = std::vector<std::string>;

Texts Sorted(Texts v) {
  std::sort(v.begin(), v.end());
  return v;
}

Texts RoutesOn(const net::FakeNet& fake, uint32_t index) {
  Texts out;
  for (const net::Route& r : fake.routes) {
    if (r.if_index == index) out.push_back(net::PrefixText({r.destination, r.prefix}));
  }
  return Sorted(out);
}

// Lines of the debug log that say this entry was left out.
int LeftOutLines(const std::string& entry) {
  const std::string tail = "default route entry left out (split routing): " + entry;
  std::ifstream f(DebugLogPath());
  int n = 0;
  for (std::string l; std::getline(f, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    n += l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
  }
  return n;
}

struct Outcome {
  bool ok = false;
  std::string error;
  Texts onAdapter;
  Texts allowedIps;  // WireGuard only
};

// The SSL tunnel on doubles, its adapter up; the relay of a split apply cannot listen.
Outcome ThroughSsl(const std::string& entry, bool split) {
  net::FakeNet fake;
  const uint32_t eth = fake.AddLink("eth0");
  const uint32_t tun = fake.AddLink(SslTunnel::kAdapterName);
  fake.PutAddress(eth, "198.18.0.1/30");
  fake.PutRoute(eth, "0.0.0.0/0", "198.18.0.2", 100);
  Journal journal;
  FakeGuard guard;
  platform::dns::FakeSystemDns dns;
  SslTunnel::Deps d;
  d.guard = &guard;
  d.tun = std::make_shared<FakeTun>(journal, tun);
  std::shared_ptr<net::FakeNet> shared(&fake, [](net::FakeNet*) {});
  d.routes = shared;
  d.addresses = shared;
  d.dns = &dns;
  d.splitDns.listenAddresses = {};
  d.splitDns.findUplink = [](PhysicalUplink*, std::string*) { return false; };
  d.cleanupSettleMs = 0;
  SslTunnel t(std::move(d));
  SslTunnelTestAccess::Prepare(t, "203.0.113.9", {}, split);
  Outcome o;
  EXPECT_TRUE(SslTunnelTestAccess::SetupTun(t, &o.error)) << o.error;
  o.ok = t.ApplyNetworkConfig({}, {entry}, 0, split, &o.error);
  o.onAdapter = RoutesOn(fake, tun);
  t.Disconnect(nullptr);
  return o;
}

// The WireGuard tunnel on doubles, connected without routes, then given the entry.
Outcome ThroughWireGuard(const std::string& entry, bool split) {
  net::FakeNet fake;
  const uint32_t eth = fake.AddLink("eth0");
  fake.PutRoute(eth, "0.0.0.0/0", "192.168.1.1", 100);
  FakeWgState state;
  FakeWgDriver driver{&state, &fake};
  platform::dns::FakeSystemDns dns;
  FakeIcmpEcho icmp;
  FakeGuard guard;
  WgTunnel::Deps d;
  d.driver = &driver;
  d.routes = &fake;
  d.links = &fake;
  d.addresses = &fake;
  d.dns = &dns;
  d.icmp = &icmp;
  d.guard = &guard;
  WgTunnel t(d);
  WgConfig c;
  c.server = "203.0.113.7";
  WgKey key;
  key.fill(0xaa);
  EncodeKeyBase64(key, &c.clientPrivateKey);
  key.fill(0xbb);
  EncodeKeyBase64(key, &c.serverPublicKey);
  c.clientIpAddress = "10.8.0.5/32";
  Outcome o;
  EXPECT_TRUE(t.Connect(c, &o.error)) << o.error;
  o.ok = t.ApplyNetworkConfig({}, {entry}, 0, split, &o.error);
  o.onAdapter = RoutesOn(fake, state.if_index);
  for (const auto& a : state.configs.back().peers.at(0).allowed_ips) {
    o.allowedIps.push_back(net::PrefixText({a.address.s_addr, a.cidr}));
  }
  o.allowedIps = Sorted(o.allowedIps);
  t.Disconnect(nullptr);
  return o;
}

TEST(TunnelRouteEntries, BothTunnelsReadEveryEntryAlike) {
  struct Case {
    const char* entry;
    bool ok;
    const char* network;  // what the entry routes besides a full tunnel's default; "" none
    bool isDefault;
    // WireGuard's text for an entry that does not parse; the SSL tunnel's is that of a route it
    // could not add, with the entry as given.
    const char* wgError = "";
  };
  const Case cases[] = {
      {"10.1.0.0/16", true, "10.1.0.0/16", false},
      {"10.2.3.4", true, "10.2.3.4/32", false},
      {"10.8.0.5/24", true, "10.8.0.0/24", false},
      {"10.0.0.0/8x", true, "10.0.0.0/8", false},
      {"0.0.0.0/0", true, "", true},
      {"0.0.0.0/00", true, "", true},
      {"0.0.0.0/0 ", true, "", true},
      {"1.2.3.4/0", true, "", true},
      {"0.0.0.0/-0", true, "", true},
      {"0.0.0.0", true, "", true},
      {"::/0", true, "", true},
      {"fd00::/8", true, "", false},
      {"", true, "", false},
      {" 0.0.0.0/0", false, "", false, "invalid IPv4:  0.0.0.0/0"},
      {"0/0", false, "", false, "invalid IPv4: 0/0"},
      {"10.1.0.0/33", false, "", false, "invalid CIDR: 10.1.0.0/33"},
      {"10.1.0", false, "", false, "invalid IPv4: 10.1.0/32"},
  };
  const Texts halves = {"0.0.0.0/1", "128.0.0.0/1"};
  for (const Case& c : cases) {
    for (const bool split : {true, false}) {
      SCOPED_TRACE(std::string("[") + c.entry + "] split=" + (split ? "1" : "0"));
      Texts carried;
      if (*c.network) carried.push_back(c.network);
      Texts onAdapter = carried, allowed = carried;
      if (!split && c.ok) {
        onAdapter.insert(onAdapter.end(), halves.begin(), halves.end());
        allowed.push_back("0.0.0.0/0");
      }
      if (!c.ok) onAdapter = allowed = {};

      const int loggedBefore = LeftOutLines(c.entry);
      const Outcome ssl = ThroughSsl(c.entry, split);
      const int loggedBySsl = LeftOutLines(c.entry) - loggedBefore;
      const Outcome wg = ThroughWireGuard(c.entry, split);
      const int loggedByWg = LeftOutLines(c.entry) - loggedBefore - loggedBySsl;

      EXPECT_EQ(ssl.ok, c.ok) << ssl.error;
      EXPECT_EQ(wg.ok, c.ok) << wg.error;
      if (!c.ok) {
        EXPECT_EQ(ssl.error, "route add failed for " + std::string(c.entry) + " 0x00000057");
        EXPECT_EQ(wg.error, c.wgError);
      }
      EXPECT_EQ(ssl.onAdapter, Sorted(onAdapter));
      EXPECT_EQ(wg.onAdapter, Sorted(onAdapter));
      if (c.ok) {
        EXPECT_EQ(wg.allowedIps, Sorted(allowed));
      }
      // One line each when split routing leaves a default entry out.
      const int lines = split && c.isDefault ? 1 : 0;
      EXPECT_EQ(loggedBySsl, lines);
      EXPECT_EQ(loggedByWg, lines);
    }
  }
}

}  // namespace
