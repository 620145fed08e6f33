// The SSL tunnel's data plane on DTLS against ocserv: the upgrade per gateway mode, traffic
// on UDP (nftables counters on the gateway), DPD over DTLS, pre-emption, and the fall-back
// to TLS when UDP is blocked before or after the upgrade.
#include <chrono>
#include <thread>

#include "host/ssl/ssl_tunnel.h"
#include "rig/ocserv_gateway.h"
#include "rig/rig.h"

namespace {

using namespace std::chrono_literals;

struct Net {
  rig::Netns client{"dtlsc"};
  rig::Netns gw{"dtlsg"};
  rig::Veth link{client, gw, "uplink0", "down0"};
  Net() { client.SetDefaultRoute(link.addr_b); }
};

// The split layout with one DTLS mode on UDP 443; the gateway's nftables counters tell which
// port carried the traffic.
struct Gateway : rig::OcservGateway {
  Gateway(const Net& n, rig::DtlsMode mode, int dpd = 90)
      : rig::OcservGateway(n.gw, Options(n, mode, dpd)) {
    AddTunnelOnlyAddress(rig::kInsideHost);
  }
  static rig::OcservOptions Options(const Net& n, rig::DtlsMode mode, int dpd) {
    rig::OcservOptions o = rig::SplitTunnelOptions(n.link.addr_b);
    o.dtls = mode;
    o.dpd = dpd;
    return o;
  }
  // Bytes that reached the port.
  uint64_t Udp() const { return Counters().udp_bytes; }
  uint64_t Tcp() const { return Counters().tcp_bytes; }
};

SslConfig Config(const std::string& server, const std::string& cookie) {
  SslConfig c;
  c.server = server;
  c.port = 443;
  c.sessionCookie = cookie;
  c.splitRouting = true;
  c.routes = {rig::kInsideNet};
  c.mtu = 1300;
  return c;
}

bool Ping(int count, int size = 56) {
  return rig::Run({"ping", "-c", std::to_string(count), "-i", "0.2", "-s", std::to_string(size),
                   "-W", "2", rig::kInsideHost},
                  30s)
      .ok();
}

rig::InNetnsOptions Limit(std::chrono::seconds s) {
  rig::InNetnsOptions o;
  o.limit = s;
  return o;
}

class DtlsTunnel : public ::testing::TestWithParam<rig::DtlsMode> {};

TEST_P(DtlsTunnel, DataPlaneMovesToUdpLivesOnDpdAndEndsOnPreemption) {
  TBQ_REQUIRE_ROOT();
  Net n;
  Gateway gw(n, GetParam(), 2);
  n.client.InstallTrustStore(gw.ca_pem());

  auto in_ns = rig::InNetns(n.client, [&] {
    SslTunnel t;
    std::string err;
    ASSERT_TRUE(t.Connect(Config(gw.host(), gw.LoginCookie()), &err)) << err;
    ASSERT_TRUE(rig::WaitUntil([&] { return t.DataTransport() == Transport::kUdp; }, 20s))
        << TransportText(t.DataTransport());

    // 10 pings of 1000 bytes cross UDP; TLS carries at most its DPD probes.
    uint64_t udp0 = gw.Udp(), tcp0 = gw.Tcp();
    EXPECT_TRUE(Ping(10, 1000));
    uint64_t udp = gw.Udp() - udp0, tcp = gw.Tcp() - tcp0;
    EXPECT_GE(udp, 10u * 1000u) << "the pings cross UDP";
    EXPECT_LT(tcp, 1000u) << "the pings do not cross TLS";
    rig::Note("during 10 pings: udp " + std::to_string(udp) + " B, tcp " + std::to_string(tcp) +
              " B");

    // The gateway ends a session it hears nothing from for five DPD periods; an idle one
    // lives on DTLS through its DPD exchanges.
    std::this_thread::sleep_for(14s);
    EXPECT_EQ(t.Status(), TunnelStatus::kConnected) << t.LastError();
    EXPECT_EQ(t.DataTransport(), Transport::kUdp);
    EXPECT_TRUE(Ping(3));

    EXPECT_EQ(gw.Disconnect(gw.options().user), 1);
    EXPECT_TRUE(rig::WaitUntil([&] { return t.Status() == TunnelStatus::kDisconnected; }, 10s));
    EXPECT_EQ(t.LastError(), "SESSION_PREEMPTED");
    EXPECT_TRUE(t.Disconnect(nullptr));
    EXPECT_EQ(t.DataTransport(), Transport::kNone);
  }, Limit(120s));
  EXPECT_TRUE(in_ns);  // the gateway prints its log tail when the test failed
}

INSTANTIATE_TEST_SUITE_P(Modes, DtlsTunnel,
                         ::testing::Values(rig::DtlsMode::kPsk, rig::DtlsMode::kLegacy),
                         [](const ::testing::TestParamInfo<rig::DtlsMode>& i) {
                           return i.param == rig::DtlsMode::kPsk ? "PskOnly" : "LegacyDtls12";
                         });

TEST(DtlsTunnelFallback, UdpBlockedBeforeTheUpgradeStaysOnTcp) {
  TBQ_REQUIRE_ROOT();
  Net n;
  Gateway gw(n, rig::DtlsMode::kPsk);
  gw.BlockUdpIn(true);
  n.client.InstallTrustStore(gw.ca_pem());

  auto in_ns = rig::InNetns(n.client, [&] {
    SslTunnel t;
    std::string err;
    ASSERT_TRUE(t.Connect(Config(gw.host(), gw.LoginCookie()), &err)) << err;
    EXPECT_EQ(t.DataTransport(), Transport::kTcp);
    uint64_t tcp0 = gw.Tcp();
    EXPECT_TRUE(Ping(5)) << "traffic flows on TLS while the upgrade tries";
    EXPECT_GT(gw.Tcp(), tcp0);
    // Three handshake attempts of 12 s, then the upgrade gives up for good.
    std::this_thread::sleep_for(40s);
    EXPECT_EQ(t.DataTransport(), Transport::kTcp);
    EXPECT_EQ(t.Status(), TunnelStatus::kConnected) << t.LastError();
    EXPECT_TRUE(Ping(5));
    EXPECT_GT(gw.Udp(), 0u) << "the ClientHellos were sent";
    EXPECT_TRUE(t.Disconnect(nullptr));
  }, Limit(120s));
  EXPECT_TRUE(in_ns);  // the gateway prints its log tail when the test failed
}

TEST(DtlsTunnelFallback, UdpBlockedAfterTheUpgradeFallsBackToTls) {
  TBQ_REQUIRE_ROOT();
  Net n;
  Gateway gw(n, rig::DtlsMode::kPsk);
  n.client.InstallTrustStore(gw.ca_pem());

  auto in_ns = rig::InNetns(n.client, [&] {
    SslTunnel t;
    std::string err;
    ASSERT_TRUE(t.Connect(Config(gw.host(), gw.LoginCookie()), &err)) << err;
    ASSERT_TRUE(rig::WaitUntil([&] { return t.DataTransport() == Transport::kUdp; }, 20s));
    EXPECT_TRUE(Ping(3));
    gw.BlockUdpIn(true);
    // Traffic keeps going out while nothing comes back; within the stall limit (45 s of
    // heartbeats) the data plane returns to TLS.
    auto start = std::chrono::steady_clock::now();
    std::thread flood([] {
      rig::Run({"ping", "-q", "-i", "0.1", "-s", "1200", "-w", "80", rig::kInsideHost},
               90s);
    });
    bool back = rig::WaitUntil([&] { return t.DataTransport() == Transport::kTcp; }, 80s, 200ms);
    auto took = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - start);
    rig::Note("fell back to TLS after " + std::to_string(took.count()) + " s");
    EXPECT_TRUE(back) << "still " << TransportText(t.DataTransport()) << ", status " << StatusText(t.Status()) << " "
                      << t.LastError();
    EXPECT_EQ(t.Status(), TunnelStatus::kConnected) << t.LastError();
    uint64_t tcp0 = gw.Tcp();
    EXPECT_TRUE(Ping(5)) << "traffic flows on TLS again";
    EXPECT_GT(gw.Tcp(), tcp0);
    flood.join();
    EXPECT_TRUE(t.Disconnect(nullptr));
  }, Limit(150s));
  EXPECT_TRUE(in_ns);  // the gateway prints its log tail when the test failed
}

}  // namespace
