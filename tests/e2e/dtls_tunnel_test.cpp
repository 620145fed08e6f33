// The SSL tunnel's data plane on DTLS against ocserv: the upgrade per gateway mode, traffic
// on UDP (nftables counters on the gateway), DPD over DTLS, pre-emption, and the fall-back
// to TLS when UDP is blocked before or after the upgrade.
#include <chrono>
#include <regex>
#include <thread>

#include "host/ssl/ssl_tunnel.h"
#include "rig/rig.h"
#include "ssl_gateway.h"

namespace {

using namespace std::chrono_literals;

enum class Mode { kPskOnly, kLegacyOnly };

std::string ModeConfig(Mode mode) {
  std::string c = "udp-port = 443\n";
  if (mode == Mode::kPskOnly)
    c += "dtls-psk = true\ndtls-legacy = false\ncisco-client-compat = false\n";
  else
    c += "dtls-psk = false\ndtls-legacy = true\ncisco-client-compat = true\n";
  return c;
}

// Counters of the gateway's TLS and DTLS port on its uplink, and a switch to drop DTLS.
class PortCounters {
 public:
  PortCounters(const rig::Netns& gw, const std::string& dev) : gw_(gw) {
    gw.ShOk("nft add table inet tbqdtls && "
            "nft add chain inet tbqdtls in '{ type filter hook input priority -10; }' && "
            "nft add rule inet tbqdtls in iifname " + dev + " udp dport 443 counter && "
            "nft add rule inet tbqdtls in iifname " + dev + " tcp dport 443 counter");
    dev_ = dev;
  }
  // Bytes that reached the port.
  uint64_t Udp() const { return Bytes("udp"); }
  uint64_t Tcp() const { return Bytes("tcp"); }
  void DropUdp() const {
    gw_.ShOk("nft add rule inet tbqdtls in iifname " + dev_ + " udp dport 443 drop");
  }

 private:
  uint64_t Bytes(const std::string& proto) const {
    std::string out = gw_.ShOk("nft list chain inet tbqdtls in");
    std::smatch m;
    std::regex re(proto + " dport 443 counter packets [0-9]+ bytes ([0-9]+)");
    return std::regex_search(out, m, re) ? std::stoull(m[1]) : 0;
  }
  const rig::Netns& gw_;
  std::string dev_;
};

struct Net {
  rig::Netns client{"dtlsc"};
  rig::Netns gw{"dtlsg"};
  rig::Veth link{client, gw, "uplink0", "down0"};
  Net() { client.SetDefaultRoute(link.addr_b); }
};

SslConfig Config(const std::string& server, const std::string& cookie) {
  SslConfig c;
  c.server = server;
  c.port = 443;
  c.sessionCookie = cookie;
  c.splitRouting = true;
  c.routes = {sslgw::Gateway::kInsideNet};
  c.mtu = 1300;
  return c;
}

bool Ping(int count, int size = 56) {
  return rig::Run({"ping", "-c", std::to_string(count), "-i", "0.2", "-s", std::to_string(size),
                   "-W", "2", sslgw::Gateway::kInsideHost},
                  30s)
      .ok();
}

rig::InNetnsOptions Limit(std::chrono::seconds s) {
  rig::InNetnsOptions o;
  o.limit = s;
  return o;
}

class DtlsTunnel : public ::testing::TestWithParam<Mode> {};

TEST_P(DtlsTunnel, DataPlaneMovesToUdpLivesOnDpdAndEndsOnPreemption) {
  TBQ_REQUIRE_ROOT();
  Net n;
  sslgw::GatewayOptions go;
  go.dpd = "2";
  go.extra = ModeConfig(GetParam());
  sslgw::Gateway gw(n.gw, n.link, go);
  PortCounters counters(n.gw, "down0");
  n.client.InstallTrustStore(gw.ca_pem());

  auto in_ns = rig::InNetns(n.client, [&] {
    SslTunnel t;
    std::string err;
    ASSERT_TRUE(t.Connect(Config(gw.ip(), sslgw::Login(gw.ip())), &err)) << err;
    ASSERT_TRUE(rig::WaitUntil([&] { return t.DataTransport() == "udp"; }, 20s))
        << t.DataTransport() << "\n" << gw.Log();

    // 10 pings of 1000 bytes cross UDP; TLS carries at most its DPD probes.
    uint64_t udp0 = counters.Udp(), tcp0 = counters.Tcp();
    EXPECT_TRUE(Ping(10, 1000));
    uint64_t udp = counters.Udp() - udp0, tcp = counters.Tcp() - tcp0;
    EXPECT_GE(udp, 10u * 1000u) << "the pings cross UDP";
    EXPECT_LT(tcp, 1000u) << "the pings do not cross TLS";
    rig::Note("during 10 pings: udp " + std::to_string(udp) + " B, tcp " + std::to_string(tcp) +
              " B");

    // The gateway ends a session it hears nothing from for five DPD periods; an idle one
    // lives on DTLS through its DPD exchanges.
    std::this_thread::sleep_for(14s);
    EXPECT_EQ(t.Status(), "connected") << t.LastError();
    EXPECT_EQ(t.DataTransport(), "udp");
    EXPECT_TRUE(Ping(3));

    rig::CmdResult kick = rig::Sh(gw.OcctlCommand("disconnect user tbq"));
    EXPECT_TRUE(kick.ok()) << kick.output;
    EXPECT_TRUE(rig::WaitUntil([&] { return t.Status() == "disconnected"; }, 10s));
    EXPECT_EQ(t.LastError(), "SESSION_PREEMPTED");
    EXPECT_TRUE(t.Disconnect(nullptr));
    EXPECT_EQ(t.DataTransport(), "");
  }, Limit(120s));
  EXPECT_TRUE(in_ns) << gw.Log();
}

INSTANTIATE_TEST_SUITE_P(Modes, DtlsTunnel,
                         ::testing::Values(Mode::kPskOnly, Mode::kLegacyOnly),
                         [](const ::testing::TestParamInfo<Mode>& i) {
                           return i.param == Mode::kPskOnly ? "PskOnly" : "LegacyDtls12";
                         });

TEST(DtlsTunnelFallback, UdpBlockedBeforeTheUpgradeStaysOnTcp) {
  TBQ_REQUIRE_ROOT();
  Net n;
  sslgw::GatewayOptions go;
  go.extra = ModeConfig(Mode::kPskOnly);
  sslgw::Gateway gw(n.gw, n.link, go);
  PortCounters counters(n.gw, "down0");
  counters.DropUdp();
  n.client.InstallTrustStore(gw.ca_pem());

  auto in_ns = rig::InNetns(n.client, [&] {
    SslTunnel t;
    std::string err;
    ASSERT_TRUE(t.Connect(Config(gw.ip(), sslgw::Login(gw.ip())), &err)) << err;
    EXPECT_EQ(t.DataTransport(), "tcp");
    uint64_t tcp0 = counters.Tcp();
    EXPECT_TRUE(Ping(5)) << "traffic flows on TLS while the upgrade tries";
    EXPECT_GT(counters.Tcp(), tcp0);
    // Three handshake attempts of 12 s, then the upgrade gives up for good.
    std::this_thread::sleep_for(40s);
    EXPECT_EQ(t.DataTransport(), "tcp");
    EXPECT_EQ(t.Status(), "connected") << t.LastError();
    EXPECT_TRUE(Ping(5));
    EXPECT_GT(counters.Udp(), 0u) << "the ClientHellos were sent";
    EXPECT_TRUE(t.Disconnect(nullptr));
  }, Limit(120s));
  EXPECT_TRUE(in_ns) << gw.Log();
}

TEST(DtlsTunnelFallback, UdpBlockedAfterTheUpgradeFallsBackToTls) {
  TBQ_REQUIRE_ROOT();
  Net n;
  sslgw::GatewayOptions go;
  go.extra = ModeConfig(Mode::kPskOnly);
  sslgw::Gateway gw(n.gw, n.link, go);
  PortCounters counters(n.gw, "down0");
  n.client.InstallTrustStore(gw.ca_pem());

  auto in_ns = rig::InNetns(n.client, [&] {
    SslTunnel t;
    std::string err;
    ASSERT_TRUE(t.Connect(Config(gw.ip(), sslgw::Login(gw.ip())), &err)) << err;
    ASSERT_TRUE(rig::WaitUntil([&] { return t.DataTransport() == "udp"; }, 20s));
    EXPECT_TRUE(Ping(3));
    counters.DropUdp();
    // Traffic keeps going out while nothing comes back; within the stall limit (45 s of
    // heartbeats) the data plane returns to TLS.
    auto start = std::chrono::steady_clock::now();
    std::thread flood([] {
      rig::Run({"ping", "-q", "-i", "0.1", "-s", "1200", "-w", "80", sslgw::Gateway::kInsideHost},
               90s);
    });
    bool back = rig::WaitUntil([&] { return t.DataTransport() == "tcp"; }, 80s, 200ms);
    auto took = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - start);
    rig::Note("fell back to TLS after " + std::to_string(took.count()) + " s");
    EXPECT_TRUE(back) << "still " << t.DataTransport() << ", status " << t.Status() << " "
                      << t.LastError();
    EXPECT_EQ(t.Status(), "connected") << t.LastError();
    uint64_t tcp0 = counters.Tcp();
    EXPECT_TRUE(Ping(5)) << "traffic flows on TLS again";
    EXPECT_GT(counters.Tcp(), tcp0);
    flood.join();
    EXPECT_TRUE(t.Disconnect(nullptr));
  }, Limit(150s));
  EXPECT_TRUE(in_ns) << gw.Log();
}

}  // namespace
