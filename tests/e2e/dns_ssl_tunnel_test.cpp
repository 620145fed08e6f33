// DNS of the SSL tunnel against ocserv: with split routing the relay answers each name as its
// addresses route (the tunnel's resolver is reachable only through the tunnel), also beside a
// resolver the machine runs itself; with a full tunnel the system asks the tunnel's resolver
// alone. resolv.conf comes back byte for byte.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/dns/split_dns_relay.h"
#include "host/ssl/ssl_tunnel.h"
#include "host/startup_repair.h"
#include "platform/dns/resolv_conf_dns.h"
#include "rig/ocserv_gateway.h"
#include "rig/rig.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kTunnelResolver = "198.19.100.53";  // inside the pushed route
constexpr const char* kAppliedResolver = "198.19.100.54";
const std::string kOriginal = "nameserver 192.0.2.53\noptions timeout:1 attempts:1\n";

using rig::ReadFile;

std::string Dig(const std::string& name) {
  return rig::Run({"dig", "+short", "+tries=1", "+time=4", name}, 15s).output;
}

int QueriesFor(const rig::Peer& dnsmasq, const std::string& name) {
  const std::string log = dnsmasq.Log();
  int n = 0;
  for (size_t at = 0; (at = log.find("] " + name + " from", at)) != std::string::npos; ++at) ++n;
  return n;
}

class DnsSslTunnelE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    TBQ_REQUIRE_ROOT();
    client_ = std::make_unique<rig::Netns>("dnssslc");
    gwns_ = std::make_unique<rig::Netns>("dnssslg");
    link_ = std::make_unique<rig::Veth>(*client_, *gwns_, "uplink0", "down0");
    client_->SetDefaultRoute(link_->addr_b);
    client_->WriteEtcFile("resolv.conf", kOriginal);
    rig::OcservOptions o = rig::SplitTunnelOptions(link_->addr_b);
    o.dns = {kTunnelResolver};
    gw_ = std::make_unique<rig::OcservGateway>(*gwns_, o);
    // The inside network answers only through the tunnel.
    gw_->AddTunnelOnlyAddress(rig::kInsideHost);
    gw_->AddTunnelOnlyAddress(kTunnelResolver);
    gw_->AddTunnelOnlyAddress(kAppliedResolver);
    client_->InstallTrustStore(gw_->ca_pem());
    domestic_ip_ = rig::AllocateSubnet().first;
    gwns_->AddLoAddress(domestic_ip_ + "/32");
    domestic_ = Dnsmasq(domestic_ip_, {"/out.example/93.184.216.34", "/in.example/198.19.100.10",
                                       "/full.example/93.184.216.35"});
    tunnel_ = Dnsmasq(kTunnelResolver, {"/out.example/198.19.100.99", "/in.example/198.19.100.20",
                                        "/full.example/198.19.100.30"});
    applied_ = Dnsmasq(kAppliedResolver, {"/in.example/198.19.100.21"});
    ASSERT_TRUE(rig::WaitUdpPort(*gwns_, 53));
    backup_dir_ = rig::LogDir() + "/dns_ssl_backup_" + std::to_string(getpid());
    fs::create_directories(backup_dir_);
  }
  void TearDown() override {
    domestic_.reset();
    tunnel_.reset();
    applied_.reset();
    if (!backup_dir_.empty()) fs::remove_all(backup_dir_);
  }

  std::unique_ptr<rig::Peer> Dnsmasq(const std::string& ip, const std::vector<std::string>& rr) {
    std::vector<std::string> argv = {"/usr/sbin/dnsmasq", "-k", "-C", "/dev/null", "--no-resolv",
                                     "--no-hosts", "--bind-interfaces", "--listen-address=" + ip,
                                     "--port=53", "--pid-file=", "--user=root", "--log-queries",
                                     "--log-facility=-"};
    for (const std::string& r : rr) argv.push_back("--address=" + r);
    return std::make_unique<rig::Peer>(*gwns_, argv);
  }

  // Inside the client: the real tunnel with its system DNS on the namespace's resolv.conf,
  // its backup in this test's folder, and the relay asking this test's domestic resolver.
  SslTunnel::Deps TestDeps(platform::dns::ResolvConfDns* dns) {
    SslTunnel::Deps d = SslTunnel::Deps::Linux();
    d.dns = dns;
    d.splitDns.domesticResolvers = {domestic_ip_};
    return d;
  }

  SslConfig Config(bool split) {
    SslConfig c;
    c.server = gw_->host();
    c.sessionCookie = gw_->LoginCookie();
    c.splitRouting = split;
    c.routes = {rig::kInsideNet};
    c.mtu = 1300;
    return c;
  }

  std::unique_ptr<rig::Netns> client_, gwns_;
  std::unique_ptr<rig::Veth> link_;
  std::unique_ptr<rig::OcservGateway> gw_;
  std::unique_ptr<rig::Peer> domestic_, tunnel_, applied_;
  std::string domestic_ip_, backup_dir_;
};

rig::InNetnsOptions Limit(std::chrono::seconds s) {
  rig::InNetnsOptions o;
  o.limit = s;
  return o;
}

TEST_F(DnsSslTunnelE2E, SplitTunnelResolvesThroughTheRelay) {
  ASSERT_TRUE(rig::InNetns(*client_, [&] {
    platform::dns::ResolvConfDns dns(backup_dir_, "/etc/resolv.conf");
    SslTunnel t(TestDeps(&dns));
    std::string err;
    ASSERT_TRUE(t.Connect(Config(true), &err)) << err;
    ASSERT_TRUE(rig::WaitUntil([] {
      return ReadFile("/etc/resolv.conf").find("nameserver 127.0.0.1\n") != std::string::npos;
    })) << ReadFile("/etc/resolv.conf");

    EXPECT_EQ(Dig("in.example"), "198.19.100.20\n") << "inside the routes: the tunnel's answer";
    EXPECT_EQ(Dig("out.example"), "93.184.216.34\n") << "outside: the domestic answer";

    // The app applies other DNS servers: the running relay asks them from then on.
    ASSERT_TRUE(t.ApplyNetworkConfig({kAppliedResolver}, {rig::kInsideNet}, 1300, true,
                                     &err))
        << err;
    EXPECT_EQ(Dig("in.example"), "198.19.100.21\n");

    EXPECT_TRUE(t.Disconnect(nullptr));
    EXPECT_EQ(ReadFile("/etc/resolv.conf"), kOriginal);
  }, Limit(90s)));
  EXPECT_EQ(ReadFile(client_->EtcDir() + "/resolv.conf"), kOriginal);
  EXPECT_GE(QueriesFor(*tunnel_, "in.example"), 1) << tunnel_->Log();
}

TEST_F(DnsSslTunnelE2E, FullTunnelAsksOnlyTheTunnelsResolver) {
  ASSERT_TRUE(rig::InNetns(*client_, [&] {
    platform::dns::ResolvConfDns dns(backup_dir_, "/etc/resolv.conf");
    SslTunnel t(TestDeps(&dns));
    std::string err;
    ASSERT_TRUE(t.Connect(Config(false), &err)) << err;
    const std::string during = ReadFile("/etc/resolv.conf");
    EXPECT_NE(during.find(std::string("nameserver ") + kTunnelResolver + "\n"), std::string::npos)
        << during;
    EXPECT_EQ(Dig("full.example"), "198.19.100.30\n");
    EXPECT_TRUE(t.Disconnect(nullptr));
    EXPECT_EQ(ReadFile("/etc/resolv.conf"), kOriginal);
  }, Limit(90s)));
  EXPECT_EQ(ReadFile(client_->EtcDir() + "/resolv.conf"), kOriginal);
  EXPECT_EQ(QueriesFor(*domestic_, "full.example"), 0) << domestic_->Log();
  EXPECT_GE(QueriesFor(*tunnel_, "full.example"), 1) << tunnel_->Log();
}


// A local resolver of the machine's own, as dnsmasq runs it: the machine's resolv.conf names
// it. `wildcard`: on 0.0.0.0:53 (no --bind-interfaces), which holds port 53 on every address.
rig::Peer LocalResolver(const rig::Netns& ns, bool wildcard) {
  std::vector<std::string> argv = {"/usr/sbin/dnsmasq", "-k", "-C", "/dev/null", "--no-resolv",
                                   "--no-hosts", "--listen-address=127.0.0.1", "--port=53",
                                   "--pid-file=", "--user=root",
                                   "--address=/local.example/192.0.2.77"};
  if (!wildcard) argv.push_back("--bind-interfaces");
  return rig::Peer(ns, argv);
}
const std::string kLocalResolvConf = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";

std::string AskLocal() {
  return rig::Run({"dig", "@127.0.0.1", "+short", "+tries=1", "+time=3", "local.example"}, 15s)
      .output;
}

// With a resolver on 127.0.0.1:53 the relay listens on its own loopback address and the
// redirection names that; the local resolver answers throughout, and resolv.conf and the
// routes come back byte for byte after a disconnect and after a killed host's next start.
TEST_F(DnsSslTunnelE2E, SplitTunnelBesideALocalResolverOn127001) {
  rig::Peer local = LocalResolver(*client_, false);
  ASSERT_TRUE(rig::WaitUdpPort(*client_, 53));
  client_->WriteEtcFile("resolv.conf", kLocalResolvConf);
  const std::string routesBefore = client_->ShOk("ip -4 route show table main");
  const std::string redirect = std::string("nameserver ") + kRelayOwnAddress + "\n";
  ASSERT_TRUE(rig::InNetns(*client_, [&] {
    ASSERT_EQ(AskLocal(), "192.0.2.77\n");
    platform::dns::ResolvConfDns dns(backup_dir_, "/etc/resolv.conf");
    SslTunnel t(TestDeps(&dns));
    std::string err;
    ASSERT_TRUE(t.Connect(Config(true), &err)) << err;
    ASSERT_TRUE(rig::WaitUntil([&] {
      return ReadFile("/etc/resolv.conf").find(redirect) != std::string::npos;
    })) << ReadFile("/etc/resolv.conf");
    EXPECT_EQ(Dig("in.example"), "198.19.100.20\n") << "inside the routes: the tunnel's answer";
    EXPECT_EQ(Dig("out.example"), "93.184.216.34\n") << "outside: the domestic answer";
    EXPECT_EQ(AskLocal(), "192.0.2.77\n") << "the local resolver answers while connected";
    EXPECT_TRUE(t.Disconnect(nullptr));
    EXPECT_EQ(ReadFile("/etc/resolv.conf"), kLocalResolvConf);
    EXPECT_EQ(AskLocal(), "192.0.2.77\n");
  }, Limit(90s)));
  EXPECT_EQ(client_->ShOk("ip -4 route show table main"), routesBefore);

  rig::ChildResult killed = rig::RunInNetns(*client_, [&] {
    platform::dns::ResolvConfDns dns(backup_dir_, "/etc/resolv.conf");
    auto* t = new SslTunnel(TestDeps(&dns));  // never torn down: the process dies with it
    std::string err;
    ASSERT_TRUE(t->Connect(Config(true), &err)) << err;
    ASSERT_TRUE(rig::WaitUntil([&] {
      return ReadFile("/etc/resolv.conf").find(redirect) != std::string::npos;
    }));
    rig::Note("connected");
    raise(SIGKILL);
  }, Limit(60s));
  ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << killed.Summary();
  ASSERT_EQ(killed.notes, std::vector<std::string>{"connected"}) << killed.Summary();
  ASSERT_NE(ReadFile(client_->EtcDir() + "/resolv.conf").find(redirect), std::string::npos)
      << "the kill left the redirection for the next start";
  ASSERT_TRUE(rig::InNetns(*client_, [&] {
    EXPECT_EQ(AskLocal(), "192.0.2.77\n") << "the kill did not touch the local resolver";
    platform::dns::ResolvConfDns dns(backup_dir_, "/etc/resolv.conf");
    StartupRepair(StartupRepair::Deps::Linux(dns)).Run();
    EXPECT_EQ(ReadFile("/etc/resolv.conf"), kLocalResolvConf);
    EXPECT_EQ(AskLocal(), "192.0.2.77\n");
  }, Limit(60s)));
  EXPECT_EQ(client_->ShOk("ip -4 route show table main"), routesBefore);
}

// With a resolver on 0.0.0.0:53 the relay has no address to listen on: the connect goes on,
// the system's DNS is left as it is and that resolver keeps answering.
TEST_F(DnsSslTunnelE2E, SplitConnectGoesOnWhenAResolverHoldsPort53OnEveryAddress) {
  rig::Peer local = LocalResolver(*client_, true);
  ASSERT_TRUE(rig::WaitUdpPort(*client_, 53));
  ASSERT_NE(client_->ShOk("ss -Hlun 'sport = :53'").find("0.0.0.0:53"), std::string::npos)
      << client_->ShOk("ss -Hlun");
  client_->WriteEtcFile("resolv.conf", kLocalResolvConf);
  const std::string routesBefore = client_->ShOk("ip -4 route show table main");
  ASSERT_TRUE(rig::InNetns(*client_, [&] {
    platform::dns::ResolvConfDns dns(backup_dir_, "/etc/resolv.conf");
    SslTunnel t(TestDeps(&dns));
    std::string err;
    ASSERT_TRUE(t.Connect(Config(true), &err)) << err;
    EXPECT_EQ(t.Status(), TunnelStatus::kConnected);
    EXPECT_EQ(rig::Run({"ping", "-c1", "-W2", rig::kInsideHost}).exit_code, 0)
        << "the tunnel carries traffic";
    EXPECT_EQ(ReadFile("/etc/resolv.conf"), kLocalResolvConf);
    EXPECT_EQ(AskLocal(), "192.0.2.77\n");
    EXPECT_EQ(Dig("local.example"), "192.0.2.77\n") << "the system still asks it";
    EXPECT_TRUE(t.Disconnect(nullptr));
    EXPECT_EQ(ReadFile("/etc/resolv.conf"), kLocalResolvConf);
    EXPECT_EQ(AskLocal(), "192.0.2.77\n");
  }, Limit(90s)));
  EXPECT_EQ(ReadFile(client_->EtcDir() + "/resolv.conf"), kLocalResolvConf);
  EXPECT_EQ(client_->ShOk("ip -4 route show table main"), routesBefore) << "nothing left behind";
}

}  // namespace
