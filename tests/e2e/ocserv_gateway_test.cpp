// The ocserv fixture against the real ocserv: every DTLS mode comes up and logs in, a wrong
// password is refused cleanly, occtl disconnects, the nftables helpers see what they should,
// and nothing is left behind.
#include "rig/ocserv_gateway.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// A legacy and a PSK offer together, so the answer shows which one the gateway picked.
const std::vector<std::string> kDtlsOffer = {
    "X-DTLS-Master-Secret: " + std::string(96, 'a'),
    "X-DTLS-CipherSuite: PSK-NEGOTIATE:AES256-SHA:AES128-SHA",
    "X-DTLS12-CipherSuite: AES256-GCM-SHA384:AES128-GCM-SHA256",
};

std::vector<pid_t> PidsIn(const rig::Netns& ns) {
  std::istringstream in(rig::Run({"ip", "netns", "pids", ns.name()}).output);
  std::vector<pid_t> pids;
  long p;
  while (in >> p) pids.push_back(static_cast<pid_t>(p));
  return pids;
}

struct ModeCase {
  rig::DtlsMode mode;
  const char* name;
  bool udp, app_id, session_id;
};

TEST(OcservGateway, EachDtlsModeLogsInAndOffersOnlyItsDtls) {
  TBQ_REQUIRE_ROOT();
  const ModeCase cases[] = {
      {rig::DtlsMode::kNone, "none", false, false, false},
      {rig::DtlsMode::kPsk, "psk", true, true, false},
      {rig::DtlsMode::kLegacy, "legacy", true, false, true},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string client_name, gw_name, dir;
    std::vector<pid_t> ocserv_pids;
    {
      rig::Netns client("ocsc"), gwns("ocsgw");
      client_name = client.name();
      gw_name = gwns.name();
      rig::Veth link(client, gwns);
      rig::OcservOptions o;
      o.listen_address = link.addr_b;
      o.dtls = c.mode;
      o.udp_port = 4443;
      o.routes = {"198.19.100.0/24"};
      rig::OcservGateway gw(gwns, o);
      dir = gw.dir();
      EXPECT_EQ(c.udp, gw.udp_port() != 0);
      EXPECT_EQ(c.udp, gwns.Sh("ss -Hlun 'sport = :4443' | grep -q .").ok());
      gw.PrepareClient(client);

      rig::LoginResult login = gw.Login(client);
      ASSERT_TRUE(login.ok()) << login.error;

      // By name through hosts and the namespace's trust store.
      rig::LoginRequest by_name = gw.LoginRequestFor();
      by_name.host = gw.dns_name();
      by_name.ca_file.clear();
      ASSERT_TRUE(rig::InNetns(client, [&] {
        rig::LoginResult again = rig::OcservLogin(by_name);
        ASSERT_TRUE(again.ok()) << again.error;
        EXPECT_NE(login.cookie, again.cookie);
        rig::CstpProbe probe(by_name, again.cookie, kDtlsOffer);
        ASSERT_TRUE(probe.connected()) << probe.status_line() << probe.error();
        EXPECT_EQ("198.19.100.0/255.255.255.0", probe.Header("X-CSTP-Split-Include"));
        EXPECT_EQ(c.udp, !probe.Header("X-DTLS-Port").empty());
        EXPECT_EQ(c.app_id, !probe.Header("X-DTLS-App-ID").empty());
        EXPECT_EQ(c.session_id, !probe.Header("X-DTLS-Session-ID").empty());
      }));
      ocserv_pids = PidsIn(gwns);
      EXPECT_FALSE(ocserv_pids.empty());
    }
    EXPECT_FALSE(fs::exists("/run/netns/" + client_name));
    EXPECT_FALSE(fs::exists("/run/netns/" + gw_name));
    EXPECT_FALSE(fs::exists(dir));
    for (pid_t p : ocserv_pids) EXPECT_NE(0, kill(p, 0)) << "ocserv process " << p << " left";
  }
}

TEST(OcservGateway, WrongPasswordOrUserFailsCleanlyAndDoesNotBan) {
  TBQ_REQUIRE_ROOT();
  rig::Netns client("ocsc"), gwns("ocsgw");
  rig::Veth link(client, gwns);
  rig::OcservOptions o;
  o.listen_address = link.addr_b;
  o.dtls = rig::DtlsMode::kNone;
  rig::OcservGateway gw(gwns, o);

  struct Bad {
    const char* name;
    std::string user, password;
  };
  for (const Bad& b : {Bad{"wrong password", o.user, "nope"}, Bad{"unknown user", "mallory", "x"}}) {
    SCOPED_TRACE(b.name);
    rig::LoginRequest req = gw.LoginRequestFor();
    req.user = b.user;
    req.password = b.password;
    rig::LoginResult r = gw.Login(client, req);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(std::string::npos, r.error.find("Login failed")) << r.error;
  }
  // Neither a ban nor a rate limit after failures.
  rig::LoginResult good = gw.Login(client);
  EXPECT_TRUE(good.ok()) << good.error;

  // An untrusted CA is refused before any credentials leave.
  rig::LoginRequest untrusted = gw.LoginRequestFor();
  untrusted.ca_file = "/etc/ssl/certs/ca-certificates.crt";
  rig::LoginResult r = gw.Login(client, untrusted);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(std::string::npos, r.error.find("certificate")) << r.error;
}

TEST(OcservGateway, DisconnectEndsTheSessionAndTheCookie) {
  TBQ_REQUIRE_ROOT();
  rig::Netns client("ocsc"), gwns("ocsgw");
  rig::Veth link(client, gwns);
  rig::OcservOptions o;
  o.listen_address = link.addr_b;
  o.dtls = rig::DtlsMode::kPsk;
  rig::OcservGateway gw(gwns, o);
  const rig::LoginRequest req = gw.LoginRequestFor();
  ASSERT_TRUE(rig::InNetns(client, [&] {
    rig::LoginResult login = rig::OcservLogin(req);
    ASSERT_TRUE(login.ok()) << login.error;
    rig::CstpProbe probe(req, login.cookie);
    ASSERT_TRUE(probe.connected()) << probe.status_line() << probe.error();
    std::vector<rig::OcservUser> users = gw.Users();
    ASSERT_EQ(1u, users.size());
    EXPECT_EQ(o.user, users[0].username);
    EXPECT_EQ(probe.Header("X-CSTP-Address"), users[0].ipv4);
    EXPECT_EQ(0, gw.Disconnect("someone-else"));
    EXPECT_EQ(1, gw.Disconnect(o.user));
    EXPECT_TRUE(probe.WaitClosed(5s));
    rig::CstpProbe reuse(req, login.cookie);
    EXPECT_FALSE(reuse.connected()) << reuse.status_line();
  }));
  EXPECT_TRUE(rig::WaitUntil([&] { return gw.Users().empty(); }, 5s));
}

TEST(OcservGateway, TunnelOnlyAddressCountersAndBlocks) {
  TBQ_REQUIRE_ROOT();
  rig::Netns client("ocsc"), gwns("ocsgw");
  rig::Veth link(client, gwns);
  rig::OcservOptions o;
  o.listen_address = link.addr_b;
  o.dtls = rig::DtlsMode::kPsk;
  rig::OcservGateway gw(gwns, o);
  gw.AddTunnelOnlyAddress("198.19.100.1");
  client.SetDefaultRoute(link.addr_b);

  // Around the tunnel: dropped and counted.
  EXPECT_FALSE(client.Sh("ping -c1 -W1 198.19.100.1").ok());
  EXPECT_EQ(1u, gw.TunnelOnlyDrops());
  // The same path with a source from the VPN pool passes.
  client.ShOk("ip addr add 198.19.240.77/32 dev " + link.dev_a);
  gwns.ShOk("ip route add 198.19.240.77/32 via " + link.addr_a);
  EXPECT_TRUE(client.Sh("ping -c1 -W2 -I 198.19.240.77 198.19.100.1").ok());
  EXPECT_EQ(1u, gw.TunnelOnlyDrops());

  gw.ResetCounters();
  EXPECT_TRUE(gw.Login(client).ok());
  rig::PortCounters c = gw.Counters();
  EXPECT_GT(c.tcp_packets, 0u);
  EXPECT_EQ(0u, c.udp_packets);
  client.ShOk("bash -c 'echo probe > /dev/udp/" + gw.host() + "/" + std::to_string(gw.udp_port()) +
              "'");
  EXPECT_EQ(1u, gw.Counters().udp_packets);

  gw.BlockTcp(true);
  rig::LoginRequest quick = gw.LoginRequestFor();
  quick.limit = 1s;
  rig::LoginResult blocked = gw.Login(client, quick);
  EXPECT_FALSE(blocked.ok());
  EXPECT_NE(std::string::npos, blocked.error.find("timed out")) << blocked.error;
  gw.BlockTcp(false);
  EXPECT_TRUE(gw.Login(client).ok());
}

}  // namespace
