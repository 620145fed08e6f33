// A host killed (SIGKILL) while the SSL tunnel is up, in split and in full-tunnel mode: the
// next start's repair gives resolv.conf back byte for byte, keeps the physical default route,
// forgets the snapshot and leaves no tunnel route. Twenty rounds, every one clean.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/dns/split_dns_relay.h"
#include "host/ssl/ssl_tunnel.h"
#include "host/startup_repair.h"
#include "host/route_guard/physical_default.h"
#include "platform/dns/resolv_conf_dns.h"
#include "rig/ocserv_gateway.h"
#include "rig/rig.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kOriginal = "# before the crash\nnameserver 192.0.2.53\nsearch corp.test\n";

using rig::ReadFile;

TEST(DnsCrashRepair, TwentyKilledHostsLeaveNothingBehind) {
  TBQ_REQUIRE_ROOT();
  rig::Netns client("dnscrashc"), gwns("dnscrashg");
  rig::Veth link(client, gwns, "uplink0", "down0");
  client.SetDefaultRoute(link.addr_b);
  client.WriteEtcFile("resolv.conf", kOriginal);
  rig::OcservOptions o = rig::SplitTunnelOptions(link.addr_b);
  o.dns = {"198.19.100.53"};
  rig::OcservGateway gw(gwns, o);
  gw.AddTunnelOnlyAddress(rig::kInsideHost);
  client.InstallTrustStore(gw.ca_pem());
  const std::string backup = rig::LogDir() + "/dns_crash_backup_" + std::to_string(getpid());
  fs::create_directories(backup);
  const std::string routesBefore = client.ShOk("ip -4 route show table main");

  int clean = 0;
  for (int round = 0; round < 20; ++round) {
    const bool split = round % 2 == 0;
    rig::InNetnsOptions opt;
    opt.limit = 60s;
    rig::ChildResult crashed = rig::RunInNetns(client, [&] {
      platform::dns::ResolvConfDns dns(backup, "/etc/resolv.conf");
      SslTunnel::Deps deps = SslTunnel::Deps::Linux();
      deps.dns = &dns;
      deps.splitDns.domesticResolvers = {link.addr_b};
      auto* t = new SslTunnel(std::move(deps));  // never torn down: the process dies with it
      SslConfig c;
      c.server = gw.host();
      c.sessionCookie = gw.LoginCookie();
      c.splitRouting = split;
      c.routes = {rig::kInsideNet};
      c.mtu = 1300;
      std::string err;
      ASSERT_TRUE(t->Connect(c, &err)) << err;
      const std::string want = split ? "nameserver 127.0.0.1\n" : "nameserver 198.19.100.53\n";
      ASSERT_TRUE(rig::WaitUntil([&] {
        return ReadFile("/etc/resolv.conf").find(want) != std::string::npos;
      }));
      rig::Note("connected");
      raise(SIGKILL);
    }, opt);
    ASSERT_EQ(crashed.exit_code, 128 + SIGKILL) << crashed.Summary();
    ASSERT_EQ(crashed.notes, std::vector<std::string>{"connected"}) << crashed.Summary();
    ASSERT_NE(ReadFile(client.EtcDir() + "/resolv.conf"), kOriginal) << "the crash left its DNS";

    ASSERT_TRUE(rig::InNetns(client, [&] {
      platform::dns::ResolvConfDns dns(backup, "/etc/resolv.conf");
      StartupRepair(StartupRepair::Deps::Linux(dns)).Run();
    }));

    const std::string routes = client.ShOk("ip -4 route show table main");
    const bool ok = ReadFile(client.EtcDir() + "/resolv.conf") == kOriginal &&
                    routes.find("default via " + link.addr_b) != std::string::npos &&
                    routes.find("0.0.0.0/1") == std::string::npos &&
                    routes.find("DravikSSL") == std::string::npos &&
                    !fs::exists(SystemPhysicalDefault().SnapshotPath()) && !fs::exists(backup + "/resolv.conf.tobrelquin-backup");
    EXPECT_TRUE(ok) << "round " << round << (split ? " split" : " full") << "\n"
                    << ReadFile(client.EtcDir() + "/resolv.conf") << routes;
    if (ok) ++clean;
    // The gateway's host route outlives a killed host on the physical link; the next
    // connect would make it again, so it is not counted against the repair.
    client.Sh("ip route del " + gw.host() + "/32");
  }
  EXPECT_EQ(clean, 20);
  EXPECT_EQ(client.ShOk("ip -4 route show table main"), routesBefore);
  fs::remove_all(backup);
}

}  // namespace
