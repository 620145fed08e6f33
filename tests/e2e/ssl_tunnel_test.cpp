// SslTunnel against ocserv in network namespaces: connect, traffic through the tunnel to a
// network only the tunnel reaches, split and full routes, DPD, pre-emption and teardown.
#include <arpa/inet.h>
#include <net/if.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <filesystem>

#include <chrono>
#include <thread>

#include "host/debug_log.h"
#include "host/ssl/ssl_tunnel.h"
#include "host/route_guard/physical_default.h"
#include "rig/ocserv_gateway.h"
#include "rig/rig.h"

namespace {

using namespace std::chrono_literals;

struct Net {
  rig::Netns client{"sslc"};
  rig::Netns gw{"sslg"};
  rig::Veth link{client, gw, "uplink0", "down0"};
  Net() { client.SetDefaultRoute(link.addr_b); }
};

rig::OcservOptions GatewayOptions(const Net& n, int dpd) {
  rig::OcservOptions o = rig::SplitTunnelOptions(n.link.addr_b);
  o.dpd = dpd;
  return o;
}

// The gateway with kInsideHost on its lo, answering only packets from the tunnel.
struct Gateway : rig::OcservGateway {
  Gateway(const Net& n, int dpd = 90) : rig::OcservGateway(n.gw, GatewayOptions(n, dpd)) {
    AddTunnelOnlyAddress(rig::kInsideHost);
  }
  std::string ip() const { return host(); }
  std::string inside_host() const { return rig::kInsideHost; }
  std::string inside_net() const { return rig::kInsideNet; }
};

std::string Routes() { return rig::Run({"ip", "-4", "route", "show", "table", "main"}).output; }

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A line of the route listing that begins with start.
bool HasRoute(const std::string& routes, const std::string& start) {
  return ("\n" + routes).find("\n" + start) != std::string::npos;
}

bool Ping(const std::string& ip) {
  return rig::Run({"ping", "-c", "1", "-W", "2", ip}, 10s).ok();
}

SslConfig Config(const std::string& server, const std::string& cookie, bool split,
                 std::vector<std::string> routes = {}) {
  SslConfig c;
  c.server = server;
  c.port = 443;
  c.sessionCookie = cookie;
  c.splitRouting = split;
  c.routes = std::move(routes);
  c.mtu = 1300;
  return c;
}

rig::InNetnsOptions Limit(std::chrono::seconds s) {
  rig::InNetnsOptions o;
  o.limit = s;
  return o;
}

TEST(SslTunnel, SplitTunnelCarriesTrafficAnswersDpdAndEndsOnPreemption) {
  TBQ_REQUIRE_ROOT();
  Net n;
  Gateway gw(n, 2);
  n.client.InstallTrustStore(gw.ca_pem());

  auto in_ns = rig::InNetns(n.client, [&] {
    EXPECT_FALSE(Ping(gw.inside_host())) << "reachable without the tunnel: leak";
    std::string cookie = gw.LoginCookie();
    SslTunnel t;
    std::string err;
    ASSERT_TRUE(t.Connect(Config(gw.ip(), cookie, true, {gw.inside_net()}), &err)) << err;
    EXPECT_EQ(t.Status(), TunnelStatus::kConnected);
    EXPECT_EQ(t.DataTransport(), Transport::kTcp);

    std::string routes = Routes();
    // Exactly the given route on the adapter, besides the adapter's own network.
    EXPECT_EQ(rig::Run({"sh", "-c", "ip -4 route show dev DravikSSL | cut -d' ' -f1"}).output,
              gw.inside_net() + "\n" + rig::kTunnelPool + "\n")
        << routes;
    EXPECT_TRUE(HasRoute(routes, gw.inside_net() + " dev DravikSSL")) << routes;
    EXPECT_TRUE(HasRoute(routes, gw.ip() + " dev uplink0")) << routes;
    EXPECT_FALSE(HasRoute(routes, "0.0.0.0/1")) << routes;
    EXPECT_TRUE(Has(routes, "default via " + n.link.addr_b)) << routes;
    std::string mtu = rig::Run({"ip", "link", "show", "DravikSSL"}).output;
    EXPECT_TRUE(Has(mtu, "mtu 1300")) << mtu;

    EXPECT_TRUE(Ping(gw.inside_host())) << rig::Run({"ip", "addr"}).output;
    uint64_t rx = 0, tx = 0;
    EXPECT_TRUE(t.Stats(&rx, &tx));
    EXPECT_GT(rx, 0u);
    EXPECT_GT(tx, 0u);

    // Several DPD periods of the gateway pass; it only keeps a session that answers them.
    std::this_thread::sleep_for(9s);
    EXPECT_EQ(t.Status(), TunnelStatus::kConnected) << t.LastError();
    EXPECT_TRUE(Ping(gw.inside_host()));

    // The gateway sends IPv6 link-local chatter into the tunnel; none of it reaches the
    // system's IPv6 stack through the adapter.
    std::string v6 = rig::Run({"awk", "$1==\"Ip6InReceives\"{print $2}",
                               "/proc/net/dev_snmp6/DravikSSL"}).output;
    EXPECT_EQ(v6, "0\n");

    EXPECT_EQ(gw.Disconnect(gw.options().user), 1);
    EXPECT_TRUE(rig::WaitUntil([&] { return t.Status() == TunnelStatus::kDisconnected; }, 10s));
    EXPECT_EQ(t.LastError(), "SESSION_PREEMPTED");
    // The tunnel tears itself down: adapter and routes go.
    EXPECT_TRUE(rig::WaitUntil([] { return if_nametoindex("DravikSSL") == 0; }, 10s));
    EXPECT_TRUE(rig::WaitUntil([&] { return !HasRoute(Routes(), gw.ip() + " dev"); }, 5s)) << Routes();
    EXPECT_FALSE(HasRoute(Routes(), gw.inside_net())) << Routes();
    EXPECT_TRUE(t.Disconnect(nullptr));
    EXPECT_EQ(t.DataTransport(), Transport::kNone);
  }, Limit(120s));
  ASSERT_TRUE(in_ns);
}

// A TCP listener on 127.0.0.1:port, or -1.
int LoopbackListener(uint16_t port) {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 4) != 0) {
    ::close(ls);
    return -1;
  }
  return ls;
}

// The tunnel's own control socket to the gateway, found among this process's descriptors.
int ControlSocket(const std::string& gwIp) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    char ip[INET_ADDRSTRLEN] = {};
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == 443 &&
        inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip) && gwIp == ip)
      return fd;
  }
  return -1;
}

TEST(SslTunnel, LostControlConnectionTearsDownLikeAPreemption) {
  TBQ_REQUIRE_ROOT();
  Net n;
  Gateway gw(n);
  n.client.InstallTrustStore(gw.ca_pem());
  // A table of the test's own on the gateway cuts the control connection.
  const std::string nft = "ip netns exec " + n.gw.name() + " nft ";
  const std::string cut = nft + "add table inet tbqkick && " + nft +
                          "add chain inet tbqkick in '{ type filter hook input priority -10; }' && " +
                          nft + "add rule inet tbqkick in tcp dport 443 ";

  // First seen by a read: the gateway answers with a reset. First seen by a write: the
  // gateway hears nothing more and the socket can no longer send while packets flow out.
  for (bool byWrite : {false, true}) {
    auto in_ns = rig::InNetns(n.client, [&] {
      const std::string before = Routes();
      SslTunnel t;
      std::string err;
      ASSERT_TRUE(t.Connect(Config(gw.ip(), gw.LoginCookie(), true, {gw.inside_net()}), &err))
          << err;
      ASSERT_TRUE(Ping(gw.inside_host()));
      std::thread flood([&] {
        rig::Run({"ping", "-q", "-i", "0.002", "-c", "1000", "-W", "1", gw.inside_host()}, 20s);
      });
      std::this_thread::sleep_for(300ms);
      if (byWrite) {
        rig::ShOk(cut + "drop");
        int fd = ControlSocket(gw.ip());
        EXPECT_GE(fd, 0);
        ::shutdown(fd, SHUT_WR);
      } else {
        rig::ShOk(cut + "reject with tcp reset");
      }
      EXPECT_TRUE(rig::WaitUntil([&] { return t.Status() == TunnelStatus::kDisconnected; }, 10s));
      EXPECT_EQ(t.LastError(), "SESSION_PREEMPTED");
      EXPECT_TRUE(rig::WaitUntil([] { return if_nametoindex("DravikSSL") == 0; }, 10s));
      EXPECT_TRUE(rig::WaitUntil([&] { return Routes() == before; }, 5s)) << Routes();
      flood.join();
    }, Limit(90s));
    EXPECT_TRUE(in_ns) << (byWrite ? "write" : "read");
    rig::Sh(nft + "delete table inet tbqkick");
  }
}

TEST(SslTunnel, FullTunnelTakesTheDefaultAndGivesItBack) {
  TBQ_REQUIRE_ROOT();
  Net n;
  Gateway gw(n);
  n.client.InstallTrustStore(gw.ca_pem());

  auto in_ns = rig::InNetns(n.client, [&] {
    const std::string before = Routes();
    std::string cookie = gw.LoginCookie();
    SslTunnel t;
    std::string err;
    SslConfig c = Config(gw.ip(), cookie, false, {gw.inside_net()});
    c.routes.clear();
    ASSERT_TRUE(t.Connect(c, &err)) << err;
    std::string routes = Routes();
    EXPECT_TRUE(HasRoute(routes, "0.0.0.0/1 dev DravikSSL")) << routes;
    EXPECT_TRUE(HasRoute(routes, "128.0.0.0/1 dev DravikSSL")) << routes;
    EXPECT_TRUE(HasRoute(routes, gw.ip() + " dev uplink0")) << routes;
    EXPECT_TRUE(Has(routes, "default via " + n.link.addr_b)) << routes;
    EXPECT_TRUE(Ping(gw.inside_host()));
    EXPECT_TRUE(std::filesystem::exists(SystemPhysicalDefault().SnapshotPath()))
        << "the guard saved the physical default";

    // The explicit default on top of what is there is recognised as present.
    EXPECT_TRUE(t.ApplyDefaultRoute(&err)) << err;

    EXPECT_TRUE(t.Disconnect(nullptr));
    EXPECT_EQ(Routes(), before);
    EXPECT_EQ(if_nametoindex("DravikSSL"), 0u);
    EXPECT_FALSE(std::filesystem::exists(SystemPhysicalDefault().SnapshotPath()));
    EXPECT_FALSE(Ping(gw.inside_host()));
  }, Limit(90s));
  ASSERT_TRUE(in_ns);
}

TEST(SslTunnel, SwitchingToFullTunnelAndBackLeavesOnlyWhatWasAsked) {
  TBQ_REQUIRE_ROOT();
  Net n;
  Gateway gw(n);
  n.client.InstallTrustStore(gw.ca_pem());

  auto in_ns = rig::InNetns(n.client, [&] {
    const std::string before = Routes();
    SslTunnel t;
    std::string err;
    ASSERT_TRUE(t.Connect(Config(gw.ip(), gw.LoginCookie(), true, {gw.inside_net()}), &err)) << err;
    // A default route in the list of a split configuration never becomes a full tunnel,
    // whatever its spelling, host bits under a /0 included.
    EXPECT_TRUE(t.ApplyNetworkConfig({}, {"0.0.0.0/00", gw.inside_net()}, 1300, true, &err))
        << err;
    EXPECT_FALSE(HasRoute(Routes(), "0.0.0.0/1")) << Routes();
    EXPECT_TRUE(t.ApplyNetworkConfig({}, {gw.inside_host() + "/0"}, 1300, true, &err)) << err;
    EXPECT_FALSE(HasRoute(Routes(), "0.0.0.0/1")) << Routes();

    EXPECT_TRUE(t.ApplyNetworkConfig({}, {gw.inside_net()}, 1300, false, &err)) << err;
    EXPECT_TRUE(HasRoute(Routes(), "0.0.0.0/1 dev DravikSSL")) << Routes();
    EXPECT_TRUE(t.ApplyNetworkConfig({}, {gw.inside_net()}, 1300, true, &err)) << err;
    EXPECT_FALSE(HasRoute(Routes(), "0.0.0.0/1")) << Routes();
    EXPECT_TRUE(HasRoute(Routes(), gw.inside_net() + " dev DravikSSL")) << Routes();
    EXPECT_TRUE(Ping(gw.inside_host()));

    EXPECT_TRUE(t.Disconnect(nullptr));
    EXPECT_EQ(Routes(), before);
  }, Limit(90s));
  ASSERT_TRUE(in_ns);
}

TEST(SslTunnel, RoutesAsTheServiceWritesThemAreTheirNetworksOnTheAdapter) {
  TBQ_REQUIRE_ROOT();
  Net n;
  Gateway gw(n);
  gw.AddTunnelOnlyAddress("198.19.110.1");
  gw.AddTunnelOnlyAddress("198.19.111.1");
  n.client.InstallTrustStore(gw.ca_pem());

  auto in_ns = rig::InNetns(n.client, [&] {
    const std::string before = Routes();
    EXPECT_FALSE(Ping("198.19.111.1")) << "reachable without the tunnel: leak";
    SslTunnel t;
    std::string err;
    // Host bits set, text after the prefix, and the same network twice.
    ASSERT_TRUE(t.Connect(Config(gw.ip(), gw.LoginCookie(), true,
                                 {"198.19.110.7/24", "198.19.111.0/24abc", "198.19.110.0/24"}),
                          &err))
        << err;
    EXPECT_EQ(rig::Run({"sh", "-c", "ip -4 route show dev DravikSSL | cut -d' ' -f1 | sort"}).output,
              "198.19.110.0/24\n198.19.111.0/24\n" + std::string(rig::kTunnelPool) + "\n")
        << Routes();
    EXPECT_TRUE(Ping("198.19.110.1"));
    EXPECT_TRUE(Ping("198.19.111.1"));
    EXPECT_TRUE(t.Disconnect(nullptr));
    EXPECT_EQ(Routes(), before);
  }, Limit(60s));
  ASSERT_TRUE(in_ns);
}

TEST(SslTunnel, RefusedPeersAndCookiesFailWithTheirTexts) {
  TBQ_REQUIRE_ROOT();
  Net n;
  Gateway gw(n);
  n.client.WriteEtcFile("hosts", "127.0.0.1 localhost\n" + gw.ip() + " gw.tbq.test wrong.tbq.test\n");

  // No test CA in the client's trust store: the chain leads nowhere.
  auto in_ns = rig::InNetns(n.client, [&] {
    SslTunnel t;
    std::string err;
    EXPECT_FALSE(t.Connect(Config(gw.ip(), "webvpn=x", true, {gw.inside_net()}), &err));
    EXPECT_EQ(err.rfind("TLS SSL_connect failed e=1 ", 0), 0u) << err;
    EXPECT_EQ(t.Status(), TunnelStatus::kDisconnected);
  });
  ASSERT_TRUE(in_ns);

  n.client.InstallTrustStore(gw.ca_pem());
  in_ns = rig::InNetns(n.client, [&] {
    SslTunnel t;
    std::string err;
    // The certificate names gw.tbq.test and the gateway's address, not this name.
    EXPECT_FALSE(t.Connect(Config("wrong.tbq.test", "webvpn=x", true, {gw.inside_net()}), &err));
    EXPECT_EQ(err.rfind("TLS SSL_connect failed e=1 ", 0), 0u) << err;
    // The right name passes TLS; a cookie the gateway never gave is refused.
    EXPECT_FALSE(t.Connect(Config("gw.tbq.test", "webvpn=0123456789abcdef", true, {gw.inside_net()}), &err));
    EXPECT_EQ(err.rfind("SSL_CSTP_CONNECT_REJECTED: HTTP/1.1 ", 0), 0u) << err;
    EXPECT_EQ(if_nametoindex("DravikSSL"), 0u);
    // CR LF in the cookie never reaches the gateway.
    EXPECT_FALSE(t.Connect(Config("gw.tbq.test", "abc\r\nX-Evil: 1", true, {gw.inside_net()}), &err));
    EXPECT_EQ(err, "CSTP request refused: CR or LF in cookie or host");
    // A real cookie by name works.
    std::string cookie = gw.LoginCookie();
    EXPECT_TRUE(t.Connect(Config("gw.tbq.test", cookie, true, {gw.inside_net()}), &err)) << err;
    EXPECT_TRUE(t.Disconnect(nullptr));
  }, Limit(90s));
  ASSERT_TRUE(in_ns);
}

TEST(SslTunnel, CancelDuringTlsHandshakeEndsTheConnectAtOnce) {
  TBQ_REQUIRE_ROOT();
  rig::Netns client("sslx");
  auto in_ns = rig::InNetns(client, [&] {
    // A listener on loopback that accepts TCP and never speaks TLS.
    int ls = LoopbackListener(8443);
    ASSERT_GE(ls, 0);
    SslTunnel t;
    std::string err;
    std::thread canceller([&] {
      std::this_thread::sleep_for(500ms);
      t.RequestCancel();
    });
    SslConfig c = Config("127.0.0.1", "webvpn=x", true);
    c.port = 8443;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(t.Connect(c, &err));
    auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    EXPECT_EQ(err, "TLS handshake cancelled");
    EXPECT_LT(took, 3s);
    EXPECT_EQ(t.Status(), TunnelStatus::kDisconnected);
    ::close(ls);
  });
  ASSERT_TRUE(in_ns);
}

TEST(SslTunnel, GatewaySilentAfterConnectRequestEndsAtTheHeaderDeadline) {
  TBQ_REQUIRE_ROOT();
  rig::Netns client("sslh");
  rig::TempDir dir("sslh");
  rig::TestPki pki = rig::MakeTestPki(dir.path(), {"127.0.0.1"}, {"localhost"});
  client.InstallTrustStore(pki.ca_pem);
  auto in_ns = rig::InNetns(client, [&] {
    // A gateway that completes TLS, takes the CONNECT request and never answers it.
    int ls = LoopbackListener(443);
    ASSERT_GE(ls, 0);
    std::string request;
    std::thread gateway([&] {
      int fd = ::accept(ls, nullptr, nullptr);
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_file(ctx, pki.cert_pem.c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_use_PrivateKey_file(ctx, pki.key_pem.c_str(), SSL_FILETYPE_PEM);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      char buf[4096];
      if (SSL_accept(ssl) == 1) {
        int n;
        while (request.find("\r\n\r\n") == std::string::npos &&
               (n = SSL_read(ssl, buf, sizeof buf)) > 0)
          request.append(buf, static_cast<size_t>(n));
        while (SSL_read(ssl, buf, sizeof buf) > 0) {
        }
      }
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      ::close(fd);
    });
    SslTunnel t;
    std::string err;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(t.Connect(Config("127.0.0.1", "webvpn=x", true), &err));
    auto took = std::chrono::steady_clock::now() - start;
    gateway.join();
    ::close(ls);
    EXPECT_EQ(err, "CSTP header read timeout");
    EXPECT_GE(took, 39s);
    EXPECT_LT(took, 50s);
    EXPECT_EQ(request.rfind("CONNECT /CSCOSSLC/tunnel HTTP/1.1\r\nHost: 127.0.0.1\r\n", 0), 0u);
  }, Limit(90s));
  ASSERT_TRUE(in_ns);
}

}  // namespace
