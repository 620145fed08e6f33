// The ocserv fixture against the real ocserv: every DTLS mode comes up and logs in, a wrong
// password is refused cleanly, occtl disconnects, a restart ends sessions, the nftables
// helpers see what they should, and nothing is left behind.
#include "rig/ocserv_gateway.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// A legacy and a PSK offer together, so the answer shows which one the gateway picked.
const std::vector<std::string> kDtlsOffer = {
    "X-DTLS-Master-Secret: " + std::string(96, 'a'),
    "X-DTLS-CipherSuite: PSK-NEGOTIATE:AES256-SHA:AES128-SHA",
    "X-DTLS12-CipherSuite: AES256-GCM-SHA384:AES128-GCM-SHA256",
};

// Lists processes by network namespace, so the workers ocserv forks are found as well as its main
// process. No output gives an empty list.
std::vector<pid_t> PidsIn(const rig::Netns& ns) {
  std::istringstream in(rig::Run({"ip", "netns", "pids", ns.name()}).output);
  std::vector<pid_t> pids;
  long p;
  while (in >> p) pids.push_back(static_cast<pid_t>(p));
  return pids;
}

// Gone or on its way: a killed process may be a zombie for a moment.
bool Gone(pid_t pid) {
  // In /proc stat the state letter stands two characters after the ")" that closes the process
  // name. The name may itself hold brackets or spaces, so the last ")" counts: in "812 (a) b) Z 1"
  // it is at 9 and the state, Z, at 11. A missing file or a cut line counts as gone.
  return rig::WaitUntil([&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    size_t paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size()) return true;
    if (line[paren + 2] == 'Z') return true;
    fprintf(stderr, "still there: %s\n", line.c_str());
    return false;
  }, 3s, 100ms);
}

// What each mode should show: a UDP port, the App-ID header of the PSK offer, or the Session-ID
// header of the legacy one. No case expects both headers.
struct ModeCase {
  rig::DtlsMode mode;
  const char* name;
  bool udp, app_id, session_id;
};

// The three gateways run at the same time, each with its tun "vpns0" in its own namespace.
TEST(OcservGateway, EachDtlsModeLogsInAndOffersOnlyItsDtls) {
  TBQ_REQUIRE_ROOT();
  const std::vector<ModeCase> cases = {
      {rig::DtlsMode::kNone, "none", false, false, false},
      {rig::DtlsMode::kPsk, "psk", true, true, false},
      {rig::DtlsMode::kLegacy, "legacy", true, false, true},
  };
  // Declared outside the block below, so that names, folders and pids are still known after the
  // fixtures are destroyed at its end.
  std::vector<std::string> namespaces, dirs;
  std::vector<pid_t> ocserv_pids;
  {
    // Declared first and so destroyed last, after the gateways, links and gateway namespaces.
    rig::Netns client("ocsc");
    std::vector<std::unique_ptr<rig::Netns>> gwns;
    std::vector<std::unique_ptr<rig::Veth>> links;
    std::vector<std::unique_ptr<rig::OcservGateway>> gws;
    std::string hosts = "127.0.0.1 localhost\n";
    for (size_t i = 0; i < cases.size(); ++i) {
      gwns.push_back(std::make_unique<rig::Netns>("ocsgw"));
      links.push_back(std::make_unique<rig::Veth>(client, *gwns[i]));
      rig::OcservOptions o;
      o.listen_address = links[i]->addr_b;
      o.dtls = cases[i].mode;
      // The same port serves all three because each gateway has its own namespace. It is set for
      // kNone too, where udp_port() must still give 0.
      o.udp_port = 4443;
      o.routes = {"198.19.100.0/24"};
      o.cert_dns_name = std::string("gw") + cases[i].name + ".tbq.test";
      gws.push_back(std::make_unique<rig::OcservGateway>(*gwns[i], o));
      hosts += o.listen_address + " " + o.cert_dns_name + "\n";
      namespaces.push_back(gwns[i]->name());
      dirs.push_back(gws[i]->dir());
    }
    namespaces.push_back(client.name());
    gws[0]->PrepareClient(client, false);  // one CA per process: it serves all three
    client.WriteEtcFile("hosts", hosts);

    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      EXPECT_EQ(cases[i].udp, gws[i]->udp_port() != 0);
      // Asks the kernel as well as the fixture: ss prints one line per UDP listener on the port
      // and no header, so grep succeeds only if there is one.
      EXPECT_EQ(cases[i].udp, gwns[i]->Sh("ss -Hlun 'sport = :4443' | grep -q .").ok());
      rig::LoginResult login = gws[i]->Login(client);
      EXPECT_TRUE(login.ok()) << login.error;
    }

    ASSERT_TRUE(rig::InNetns(client, [&] {
      // The probes are kept until the end of the lambda so that all three sessions are still open
      // when Users() is asked below.
      std::vector<std::unique_ptr<rig::CstpProbe>> probes;
      for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // By name through hosts and the namespace's trust store.
        rig::LoginRequest by_name = gws[i]->LoginRequestFor();
        by_name.host = gws[i]->dns_name();
        by_name.ca_file.clear();
        rig::LoginResult login = rig::OcservLogin(by_name);
        ASSERT_TRUE(login.ok()) << login.error;
        probes.push_back(std::make_unique<rig::CstpProbe>(by_name, login.cookie, kDtlsOffer));
        const rig::CstpProbe& p = *probes.back();
        ASSERT_TRUE(p.connected()) << p.status_line() << p.error();
        // The route was given as /24 and comes back with a netmask.
        EXPECT_EQ("198.19.100.0/255.255.255.0", p.Header("X-CSTP-Split-Include"));
        EXPECT_EQ(cases[i].udp ? "4443" : "", p.Header("X-DTLS-Port"));
        EXPECT_EQ(cases[i].app_id, !p.Header("X-DTLS-App-ID").empty());
        EXPECT_EQ(cases[i].session_id, !p.Header("X-DTLS-Session-ID").empty());
      }
      for (size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(gws[i]->WaitConnected(gws[i]->options().user));
        EXPECT_EQ("vpns0", gws[i]->Users().at(0).device);
      }
    }));
    // Taken while ocserv still runs. An empty list would let the check for leftover processes pass
    // without checking anything.
    for (auto& ns : gwns) {
      std::vector<pid_t> p = PidsIn(*ns);
      EXPECT_FALSE(p.empty());
      ocserv_pids.insert(ocserv_pids.end(), p.begin(), p.end());
    }
  }
  // By now every destructor in the block has run, so whatever is found here was left behind.
  for (const auto& n : namespaces) EXPECT_FALSE(fs::exists("/run/netns/" + n)) << n;
  for (const auto& d : dirs) EXPECT_FALSE(fs::exists(d)) << d;
  for (pid_t p : ocserv_pids) EXPECT_TRUE(Gone(p)) << "ocserv process " << p << " left";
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
  // Three failures in a row from one address, so that a ban or rate limit would show in the good
  // login that follows.
  for (const Bad& b : {Bad{"wrong password", o.user, "nope"}, Bad{"unknown user", "mallory", "x"},
                       Bad{"empty password", o.user, ""}}) {
    SCOPED_TRACE(b.name);
    rig::LoginRequest req = gw.LoginRequestFor();
    req.user = b.user;
    req.password = b.password;
    rig::LoginResult r = gw.Login(client, req);
    EXPECT_FALSE(r.ok());
    // The text tells a refusal by ocserv from a connection that failed for another reason.
    EXPECT_NE(std::string::npos, r.error.find("Login failed")) << r.error;
  }
  // Neither a ban nor a rate limit after failures.
  rig::LoginResult good = gw.Login(client);
  EXPECT_TRUE(good.ok()) << good.error;
  // One round for the user name and one for the password.
  EXPECT_EQ(2, good.rounds);

  // ocserv reads one field per round: a password sent with the user name is not used, it
  // asks for it again.
  rig::LoginRequest together = gw.LoginRequestFor();
  together.send_password_with_user = true;
  rig::LoginResult t = gw.Login(client, together);
  EXPECT_TRUE(t.ok()) << t.error;
  EXPECT_EQ(2, t.rounds);

  // A gateway the CA does not vouch for, by certificate or by name, is refused.
  rig::LoginRequest untrusted = gw.LoginRequestFor();
  // This test installs no trust store, so the system's bundle does not hold the CA that signed the
  // gateway's certificate.
  untrusted.ca_file = "/etc/ssl/certs/ca-certificates.crt";
  rig::LoginResult r = gw.Login(client, untrusted);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(std::string::npos, r.error.find("certificate")) << r.error;
}

TEST(OcservGateway, CertificateWithoutTheAddressOrFromAnotherCaIsRefused) {
  TBQ_REQUIRE_ROOT();
  rig::Netns client("ocsc"), gwns("ocsgw");
  rig::Veth link(client, gwns);
  rig::OcservOptions o;
  o.listen_address = link.addr_b;
  o.dtls = rig::DtlsMode::kNone;
  o.cert_has_ip = false;
  // The CA is otherwise shared by the whole process; this gateway gets one of its own.
  o.fresh_ca = true;
  rig::OcservGateway gw(gwns, o);
  gw.PrepareClient(client);
  // The CA is the right one here, so only the address missing from the certificate can cause the
  // refusal. The login by name below shows that the rest is in order.
  rig::LoginResult by_ip = gw.Login(client);
  EXPECT_FALSE(by_ip.ok());
  EXPECT_NE(std::string::npos, by_ip.error.find("certificate")) << by_ip.error;
  rig::LoginRequest by_name = gw.LoginRequestFor();
  by_name.host = gw.dns_name();
  EXPECT_TRUE(gw.Login(client, by_name).ok());

  // A CA of the same shape and names that did not sign this gateway.
  const std::string other = gw.dir() + "/other";
  fs::create_directories(other);
  // The names match the real gateway's and the request is the one that just succeeded, with only
  // the CA changed, so the refusal comes from the signature alone.
  rig::TestPki stranger = rig::MakeTestPki(other, {gw.host()}, {gw.dns_name()});
  by_name.ca_file = stranger.ca_pem;
  rig::LoginResult refused = gw.Login(client, by_name);
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(std::string::npos, refused.error.find("certificate")) << refused.error;
}

TEST(OcservGateway, DisconnectAndRestartEndTheSessionAndTheCookie) {
  TBQ_REQUIRE_ROOT();
  rig::Netns client("ocsc"), gwns("ocsgw");
  rig::Veth link(client, gwns);
  rig::OcservOptions o;
  o.listen_address = link.addr_b;
  o.dtls = rig::DtlsMode::kPsk;
  // With no routes set, the gateway sends no Split-Include header, which means a full tunnel, and
  // names this network in Split-Exclude.
  o.no_routes = {"198.19.101.0/24"};  // a full tunnel with one exclusion
  rig::OcservGateway gw(gwns, o);
  const rig::LoginRequest req = gw.LoginRequestFor();
  ASSERT_TRUE(rig::InNetns(client, [&] {
    rig::LoginResult login = rig::OcservLogin(req);
    ASSERT_TRUE(login.ok()) << login.error;
    rig::CstpProbe probe(req, login.cookie);
    ASSERT_TRUE(probe.connected()) << probe.status_line() << probe.error();
    EXPECT_TRUE(probe.Headers("X-CSTP-Split-Include").empty());
    EXPECT_EQ(std::vector<std::string>{"198.19.101.0/255.255.255.0"},
              probe.Headers("X-CSTP-Split-Exclude"));
    ASSERT_TRUE(gw.WaitConnected(o.user));
    std::vector<rig::OcservUser> users = gw.Users();
    ASSERT_EQ(1u, users.size());
    // The address told to the client must be the one that ocserv reports for the session.
    EXPECT_EQ(probe.Header("X-CSTP-Address"), users[0].ipv4);
    // An unknown user matches no session and must leave the open one alone; the next call still
    // finds exactly one.
    EXPECT_EQ(0, gw.Disconnect("someone-else"));
    EXPECT_EQ(1, gw.Disconnect(o.user));
    EXPECT_TRUE(probe.WaitClosed(5s));
    // The login happened before the disconnect, so this shows that the cookie ended along with the
    // session.
    rig::CstpProbe reuse(req, login.cookie);
    EXPECT_FALSE(reuse.connected()) << reuse.status_line();
  }));
  // Polled, as the session may stay listed for a moment after its connection closes.
  EXPECT_TRUE(rig::WaitUntil([&] { return gw.Users().empty(); }, 5s));

  rig::LoginResult before = gw.Login(client);
  ASSERT_TRUE(before.ok()) << before.error;
  // Noted before the restart, since pid() gives the new process afterwards.
  const pid_t old_pid = gw.pid();
  gw.Restart(300ms);
  EXPECT_NE(old_pid, gw.pid());
  // Signal 0 sends nothing and only asks whether the pid exists. A zombie would still answer 0, so
  // the old process must be reaped as well as dead.
  EXPECT_NE(0, kill(old_pid, 0));
  ASSERT_TRUE(rig::InNetns(client, [&] {
    rig::CstpProbe stale(req, before.cookie);
    EXPECT_FALSE(stale.connected()) << stale.status_line();
    // The request made before the restart still works with a new login: only the cookie went
    // stale.
    rig::LoginResult after = rig::OcservLogin(req);
    ASSERT_TRUE(after.ok()) << after.error;
    EXPECT_TRUE(rig::CstpProbe(req, after.cookie).connected());
  }));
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
  // Without this route the client could not send to the address at all, and the drop counter would
  // stay at 0.
  client.SetDefaultRoute(link.addr_b);

  // Around the tunnel: dropped and counted.
  EXPECT_FALSE(client.Sh("ping -c1 -W1 198.19.100.1").ok());
  // One ping is one packet, so the count is exact.
  EXPECT_EQ(1u, gw.TunnelOnlyDrops());
  // The same path with a source from the VPN pool passes.
  client.ShOk("ip addr add 198.19.240.77/32 dev " + link.dev_a);
  // The reply needs a way back: the pool address is on the client's link only for this test, and
  // the gateway has no route to it otherwise.
  gwns.ShOk("ip route add 198.19.240.77/32 via " + link.addr_a);
  EXPECT_TRUE(client.Sh("ping -c1 -W2 -I 198.19.240.77 198.19.100.1").ok());
  EXPECT_EQ(1u, gw.TunnelOnlyDrops());
  // The gateway itself reaches it.
  EXPECT_TRUE(gwns.Sh("ping -c1 -W1 198.19.100.1").ok());
  const uint64_t seen = gw.PacketsTo("198.19.100.1");
  // Three pings were sent so far: the dropped one, the one from the pool address and the gateway's
  // own.
  EXPECT_GE(seen, 3u);
  gw.SilenceAddress("198.19.100.1", true);
  EXPECT_FALSE(client.Sh("ping -c1 -W1 -I 198.19.240.77 198.19.100.1").ok());
  // A silenced packet is still counted on arrival, hence one more, but it is no tunnel-only drop.
  EXPECT_EQ(seen + 1, gw.PacketsTo("198.19.100.1"));
  EXPECT_EQ(1u, gw.TunnelOnlyDrops());
  gw.SilenceAddress("198.19.100.1", false);
  // Repeated on purpose: lifting a silence that is already lifted must do no harm, as the ping
  // after it shows.
  gw.SilenceAddress("198.19.100.1", false);
  EXPECT_TRUE(client.Sh("ping -c1 -W2 -I 198.19.240.77 198.19.100.1").ok());

  // Starts from zero so that the figures below come from the login alone, which uses TCP and no
  // UDP.
  gw.ResetCounters();
  EXPECT_EQ(0u, gw.TunnelOnlyDrops());
  EXPECT_TRUE(gw.Login(client).ok());
  rig::PortCounters c = gw.Counters();
  EXPECT_GT(c.tcp_packets, 0u);
  EXPECT_GT(c.tcp_out_packets, 0u);
  // An IPv4 header alone takes 20 bytes, so 10 packets must come to more than 200.
  EXPECT_GT(c.tcp_bytes, c.tcp_packets * 20);
  EXPECT_EQ(0u, c.udp_packets);
  // /dev/udp is a feature of bash, not of sh. Each run sends one short datagram.
  const std::string send_udp = "bash -c 'echo probe > /dev/udp/" + gw.host() + "/" +
                               std::to_string(gw.udp_port()) + "'";
  // ocserv logs the stray datagram: that shows whether it got through.
  auto strays = [&] {
    const std::string log = gw.LogTail(100000);
    size_t n = 0;
    // The search resumes one character past each hit, so every log entry is counted once.
    for (size_t at = 0; (at = log.find("too short UDP packet", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  client.ShOk(send_udp);
  EXPECT_EQ(1u, gw.Counters().udp_packets);
  // The counter is read at once, but the log entry may come a little later.
  EXPECT_TRUE(rig::WaitUntil([&] { return strays() == 1; }, 3s));

  // A blocked port still counts what arrives, but ocserv never sees it.
  gw.BlockUdp(true);
  client.ShOk(send_udp);
  EXPECT_EQ(2u, gw.Counters().udp_packets);
  // That nothing arrives cannot be polled for, so ocserv gets a fixed time in which it could have
  // logged the datagram.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(1u, strays());
  gw.BlockTcp(true);
  rig::LoginRequest quick = gw.LoginRequestFor();
  // Blocked packets get no answer, so the login can only end at its limit; a short one keeps the
  // test quick. "timed out" tells this from a refused connection.
  quick.limit = 1s;
  rig::LoginResult blocked = gw.Login(client, quick);
  EXPECT_FALSE(blocked.ok());
  EXPECT_NE(std::string::npos, blocked.error.find("timed out")) << blocked.error;
  gw.BlockTcp(false);
  // UDP is still blocked here, so this also shows that the two blocks are lifted separately.
  EXPECT_TRUE(gw.Login(client).ok());
  gw.BlockUdp(false);
}

}  // namespace
