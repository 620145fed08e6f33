// The tunnel's routes and teardown against in-memory doubles of the adapter and the route
// layer: what each route text installs, where the gateway's host route goes, and the order in
// which a disconnect or a failed connect takes everything away.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fcntl.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "host/ssl/ssl_tunnel.h"
#include "tests/unit/host/ssl/fake_tun.h"
#include "tests/unit/host/ssl/ssl_tunnel_access.h"
#include "host/route_guard/physical_default.h"
#include "platform/testing/fake_net.h"
#include "platform/testing/fake_system_dns.h"
#include "platform/net/ipv4.h"

namespace net = platform::net;

namespace {

// Route layer that writes every change into the journal before handing it to the double.
class JournalRoutes : public net::Routes {
 public:
  JournalRoutes(net::FakeNet& n, Journal& j) : n_(n), j_(j) {}
  platform::SysError List(std::vector<net::Route>* out) override { return n_.List(out); }
  platform::SysError Add(const net::Route& r) override {
    // Written even when the double then refuses the add, so an "add" line proves an attempt, not a
    // route in the table.
    j_.push_back("add " + Text(r));
    return n_.Add(r);
  }
  platform::SysError Delete(const net::Route& r) override {
    j_.push_back("del " + Text(r));
    return n_.Delete(r);
  }
  platform::SysError Best(uint32_t d, net::Route* out) override { return n_.Best(d, out); }

 private:
  static std::string Text(const net::Route& r) {
    return net::PrefixText({r.destination, r.prefix}) + " if=" + std::to_string(r.if_index) +
           (r.gateway ? " via " + net::Ipv4Text(r.gateway) : "");
  }
  net::FakeNet& n_;
  Journal& j_;
};

// Wraps an object owned elsewhere in a shared_ptr whose deleter does nothing, so that Deps can
// hold a fixture member. The object must outlive the pointer's copies.
template <typename T>
std::shared_ptr<T> Unowned(T& t) {
  return std::shared_ptr<T>(&t, [](T*) {});
}

// One tunnel on doubles: "eth0" with a physical default via 198.18.0.2, the adapter's link,
// and the guard pointed at the same doubles.
class TunnelOnFakes {
 public:
  // recordGateway: the gateway route record's calls go into the journal too.
  explicit TunnelOnFakes(bool recordGateway = false) {
    // The order of the two AddLink calls matters: eth0 becomes interface 1 and the adapter 2, and
    // expected journal lines spell out if=1 and if=2.
    eth_ = fake_.AddLink("eth0");
    tunIndex_ = fake_.AddLink("DravikSSL");
    fake_.PutAddress(eth_, "198.18.0.1/30");
    fake_.PutRoute(eth_, "198.18.0.0/30", "", 0);
    fake_.PutRoute(eth_, "0.0.0.0/0", "198.18.0.2", 100);
    dir_ = std::filesystem::temp_directory_path() /
           ("tbq-ssl-unit-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    PhysicalDefault::Deps guard;
    // The guard works on the double directly, while the tunnel gets the JournalRoutes wrapper
    // below: a route change made by the guard itself would not show up in the journal.
    guard.routes = &fake_;
    guard.links = &fake_;
    guard.addresses = &fake_;
    guard.debug_log_path = [this] { return (dir_ / "vpn_debug.log").string(); };
    guard.log = [](const std::string&) {};
    guard_ = std::make_unique<PhysicalDefault>(guard);

    SslTunnel::Deps p;
    p.guard = guard_.get();
    p.tun = std::make_shared<FakeTun>(journal_, tunIndex_);
    p.routes = std::make_shared<JournalRoutes>(fake_, journal_);
    p.addresses = Unowned(fake_);
    p.dns = &dns_;
    // A split apply's relay finds no address to listen on.
    p.splitDns.listenAddresses = {};
    p.splitDns.findUplink = [](PhysicalUplink*, std::string*) { return false; };
    p.cleanupSettleMs = 0;
    // The hook is set on request, because tests that compare the whole journal would trip over
    // extra record and forget lines.
    if (recordGateway) {
      p.gatewayRoute = [this](const RouteEntry& e, uint32_t, bool added) {
        journal_.push_back((added ? "record " : "forget ") + e.route);
      };
    }
    tunnel_ = std::make_unique<SslTunnel>(std::move(p));
  }
  // The tunnel's teardown may still call the guard, whose log path lies in dir_, so the tunnel
  // goes before the directory is removed.
  ~TunnelOnFakes() {
    tunnel_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Adapter up and the routes of the given configuration applied.
  bool Bring(std::vector<std::string> routes, bool split, std::string* err) {
    SslTunnelTestAccess::Prepare(*tunnel_, "203.0.113.9", std::move(routes), split);
    if (!SslTunnelTestAccess::SetupTun(*tunnel_, err)) return false;
    journal_.clear();
    return SslTunnelTestAccess::ApplyOsRoutes(*tunnel_, !split, err);
  }

  std::vector<std::string> RoutesOn(uint32_t index) {
    std::vector<std::string> out;
    for (const net::Route& r : fake_.routes)
      if (r.if_index == index) out.push_back(net::PrefixText({r.destination, r.prefix}));
    return out;
  }

  SslTunnel& tunnel() { return *tunnel_; }

  net::FakeNet fake_;
  platform::dns::FakeSystemDns dns_;
  uint32_t eth_ = 0, tunIndex_ = 0;
  Journal journal_;
  std::filesystem::path dir_;
  std::unique_ptr<PhysicalDefault> guard_;
  std::unique_ptr<SslTunnel> tunnel_;
};

class SslTunnelRoutes : public ::testing::Test, public TunnelOnFakes {};

TEST_F(SslTunnelRoutes, EachRouteTextInstallsTheNetworkItNames) {
  struct Case {
    const char* text;
    bool split;
    bool ok;
    std::vector<std::string> onAdapter;  // besides the adapter's own network
  } cases[] = {
      {"10.1.0.0/16", true, true, {"10.1.0.0/16"}},
      {"10.2.3.4", true, true, {"10.2.3.4/32"}},
      {"0.0.0.0/0", true, true, {}},
      {"0.0.0.0/00", true, true, {}},
      {"0.0.0.0/0", false, true, {"0.0.0.0/1", "128.0.0.0/1"}},
      {"0.0.0.0/00", false, true, {"0.0.0.0/1", "128.0.0.0/1"}},
      // Whatever its spelling, an entry that names everything is the default route.
      {"1.2.3.4/0", true, true, {}},
      {"1.2.3.4/0", false, true, {"0.0.0.0/1", "128.0.0.0/1"}},
      {"10.0.0.1/24", true, true, {"10.0.0.0/24"}},
      {"+10.0.0.0/8", true, false, {}},
      {"10.0.0.0/+8", true, true, {"10.0.0.0/8"}},
      {"10.0.0.0/8 ", true, true, {"10.0.0.0/8"}},
      {"10.0.0.0/8x", true, true, {"10.0.0.0/8"}},
      {"10.0.0.0/33", true, false, {}},
      {"10.0.0/8", true, false, {}},
      {"", true, true, {}},
  };
  for (const Case& c : cases) {
    TunnelOnFakes t;
    std::string err;
    EXPECT_EQ(t.Bring({c.text}, c.split, &err), c.ok) << "[" << c.text << "] " << err;
    if (!c.ok) {
      EXPECT_EQ(err, "route add failed for " + std::string(c.text) + " 0x00000057");
    }
    EXPECT_EQ(t.RoutesOn(t.tunIndex_), c.onAdapter) << "[" << c.text << "] split=" << c.split;
  }
  // A bare address is recorded under its text exactly as given.
  TunnelOnFakes t;
  std::string err;
  ASSERT_TRUE(t.Bring({"10.2.3.4"}, true, &err));
  auto entries = SslTunnelTestAccess::Entries(t.tunnel());
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(),
                          [](const RouteEntry& e) { return e.route == "10.2.3.4"; }));
}

TEST_F(SslTunnelRoutes, EntriesNamingOneNetworkAreOneRouteAndGoWithTheDisconnect) {
  std::string err;
  ASSERT_TRUE(Bring({"198.19.110.7/24", "198.19.110.0/24abc", "198.19.120.0/24", "198.19.120.9/24"},
                    true, &err))
      << err;
  EXPECT_EQ(RoutesOn(tunIndex_), (std::vector<std::string>{"198.19.110.0/24", "198.19.120.0/24"}));
  EXPECT_EQ(SslTunnelTestAccess::Entries(*tunnel_).size(), 3u) << "the gateway's and two";
  journal_.clear();
  EXPECT_TRUE(tunnel_->Disconnect(nullptr));
  EXPECT_EQ(journal_, (Journal{"del 198.19.110.0/24 if=2", "del 198.19.120.0/24 if=2",
                               "del 203.0.113.9/32 if=1 via 198.18.0.2", "end session",
                               "close adapter"}));
  EXPECT_TRUE(RoutesOn(tunIndex_).empty());
}

TEST_F(SslTunnelRoutes, GatewayHostRouteNeverGoesThroughTheTunnel) {
  std::string err;
  ASSERT_TRUE(Bring({"0.0.0.0/0"}, false, &err)) << err;
  // With the /1 pair in and the host route gone, the best route to the gateway is the
  // tunnel; the host route must still take the physical path.
  std::erase_if(fake_.routes, [](const net::Route& r) { return r.prefix == 32; });
  net::Route best;
  uint32_t gw = 0;
  ASSERT_TRUE(net::ParseIpv4("203.0.113.9", &gw));
  ASSERT_TRUE(fake_.Best(gw, &best).ok());
  EXPECT_EQ(best.if_index, tunIndex_);
  // The helper returns true whatever happens, so the checks on the table below are what prove the
  // result.
  EXPECT_TRUE(SslTunnelTestAccess::EnsureEndpointRoute(*tunnel_));
  auto host = fake_.RoutesTo("203.0.113.9/32");
  ASSERT_EQ(host.size(), 1u);
  EXPECT_EQ(host[0].if_index, eth_);
  EXPECT_EQ(net::Ipv4Text(host[0].gateway), "198.18.0.2");
}

TEST_F(SslTunnelRoutes, DisconnectRemovesTunnelRoutesThenHostRouteThenAdapter) {
  std::string err;
  ASSERT_TRUE(Bring({"10.0.0.0/8"}, false, &err)) << err;
  journal_.clear();
  EXPECT_TRUE(tunnel_->Disconnect(nullptr));
  EXPECT_EQ(journal_, (Journal{
                          "del 10.0.0.0/8 if=2",
                          "del 0.0.0.0/1 if=2",
                          "del 128.0.0.0/1 if=2",
                          "del 203.0.113.9/32 if=1 via 198.18.0.2",
                          "end session",
                          "close adapter",
                      }));
  EXPECT_EQ(fake_.RoutesTo("0.0.0.0/0", eth_).size(), 1u) << "physical default kept";
  EXPECT_EQ(tunnel_->Status(), TunnelStatus::kDisconnected);
  journal_.clear();
  EXPECT_TRUE(tunnel_->Disconnect(nullptr));
  EXPECT_TRUE(journal_.empty()) << "second disconnect finds the tunnel idle";
}

// Whether, at every step of the journal, the gateway's host route was recorded while it existed.
bool AlwaysCovered(const Journal& j, const std::string& route, const std::string& addLine) {
  // Replays the journal with two flags. The sequence record, add, del, forget passes; add before
  // record fails at the add line, and forget before del fails at the forget line.
  bool recorded = false, present = false;
  for (const std::string& l : j) {
    if (l == "record " + route) recorded = true;
    if (l == "forget " + route) recorded = false;
    if (l == "add " + addLine) present = true;
    if (l == "del " + addLine) present = false;
    if (present && !recorded) return false;
  }
  return true;
}

TEST(SslTunnelGatewayRecord, RecordedWheneverTheRouteExists) {
  // A kill may come between any two steps: the record must cover the route whenever it exists.
  const std::string route = "203.0.113.9/32", add = "203.0.113.9/32 if=1 via 198.18.0.2";
  TunnelOnFakes t(true);
  std::string err;
  ASSERT_TRUE(t.Bring({"10.0.0.0/8"}, true, &err)) << err;
  // Applies once more while the host route is already in, so the journal also covers a repeated
  // apply. The result is not checked, since the order of the lines is what matters here.
  SslTunnelTestAccess::ApplyOsRoutes(t.tunnel(), false, &err);
  EXPECT_TRUE(t.tunnel().Disconnect(nullptr));
  const Journal& j = t.journal_;
  // Guards against an empty proof: AlwaysCovered also returns true for a journal that never adds
  // the route.
  EXPECT_NE(std::find(j.begin(), j.end(), "add " + add), j.end());
  EXPECT_TRUE(AlwaysCovered(j, route, add)) << testing::PrintToString(j);
  EXPECT_EQ(std::count(j.begin(), j.end(), "record " + route),
            std::count(j.begin(), j.end(), "forget " + route)) << "nothing left recorded";

  // A refused add leaves no record behind.
  TunnelOnFakes refused(true);
  refused.fake_.fail_route_add = EPERM;
  refused.Bring({"10.0.0.0/8"}, true, &err);
  const Journal& r = refused.journal_;
  // The search for the forget line starts at the record line, so a forget that came earlier would
  // not count.
  const auto rec = std::find(r.begin(), r.end(), "record " + route);
  ASSERT_NE(rec, r.end());
  EXPECT_NE(std::find(rec, r.end(), "forget " + route), r.end());
}

TEST_F(SslTunnelRoutes, FailedConnectTakesItsRoutesWithIt) {
  std::string err;
  ASSERT_TRUE(Bring({"10.0.0.0/8"}, true, &err)) << err;
  ASSERT_EQ(fake_.RoutesTo("203.0.113.9/32").size(), 1u);
  EXPECT_FALSE(SslTunnelTestAccess::FailConnect(*tunnel_, "ApplyOsRoutes"));
  EXPECT_TRUE(fake_.RoutesTo("203.0.113.9/32").empty());
  EXPECT_TRUE(fake_.RoutesTo("10.0.0.0/8").empty());
  EXPECT_TRUE(SslTunnelTestAccess::Entries(*tunnel_).empty());
  EXPECT_EQ(tunnel_->Status(), TunnelStatus::kDisconnected);
}

TEST_F(SslTunnelRoutes, ApplyWhileNoConnectionIsUpLeavesNothingAfterDisconnect) {
  // The app may apply a configuration after the gateway ended the session: the host route to
  // the last gateway and the guard's snapshot it brings must not outlive the disconnect.
  SslTunnelTestAccess::SetServerIp(*tunnel_, "203.0.113.9");
  std::string err;
  // Prepare was not called, so the tunnel knows a gateway address but is not connected. The answer
  // is ignored: what counts is the host route and the snapshot the call leaves, which the next two
  // checks require before the disconnect.
  tunnel_->ApplyNetworkConfig({}, {}, 0, false, &err);
  ASSERT_EQ(fake_.RoutesTo("203.0.113.9/32").size(), 1u);
  ASSERT_TRUE(std::filesystem::exists(guard_->SnapshotPath()));
  EXPECT_TRUE(tunnel_->Disconnect(nullptr));
  EXPECT_TRUE(fake_.RoutesTo("203.0.113.9/32").empty());
  EXPECT_TRUE(SslTunnelTestAccess::Entries(*tunnel_).empty());
  EXPECT_FALSE(std::filesystem::exists(guard_->SnapshotPath()));
  EXPECT_EQ(fake_.RoutesTo("0.0.0.0/0", eth_).size(), 1u) << "physical default kept";
}

// Both halves of the apply fail: adds are refused, and the rig's split DNS finds no uplink and has
// no listen address. The route error must win, both in err and in LastError().
TEST_F(SslTunnelRoutes, AnApplysRouteFailureIsItsAnswerWhenTheRelayFailsToo) {
  std::string err;
  ASSERT_TRUE(Bring({}, true, &err)) << err;
  fake_.fail_route_add = EPERM;
  EXPECT_FALSE(tunnel_->ApplyNetworkConfig({"10.0.0.53"}, {"10.0.0.0/8"}, 0, true, &err));
  EXPECT_EQ(err.rfind("route add failed for 10.0.0.0/8 ", 0), 0u) << err;
  EXPECT_EQ(tunnel_->LastError(), err);
}

// The default is added as the /1 pair behind the split route already there. A second call must
// find both halves in place and touch nothing, not even delete and add them again, hence the empty
// journal.
TEST_F(SslTunnelRoutes, DefaultOnTopOfSplitRoutesIsIncrementalAndIdempotent) {
  std::string err;
  ASSERT_TRUE(Bring({"10.0.0.0/8"}, true, &err)) << err;
  EXPECT_TRUE(tunnel_->ApplyDefaultRoute(&err)) << err;
  EXPECT_EQ(RoutesOn(tunIndex_), (std::vector<std::string>{"10.0.0.0/8", "0.0.0.0/1", "128.0.0.0/1"}));
  journal_.clear();
  EXPECT_TRUE(tunnel_->ApplyDefaultRoute(&err)) << err;
  EXPECT_TRUE(journal_.empty());
}

TEST_F(SslTunnelRoutes, NoPhysicalGatewayRefusesTheDefault) {
  // Leaves a link route without any default, so there is no physical gateway through which to pin
  // the route to the VPN gateway.
  fake_.routes.clear();
  fake_.PutRoute(eth_, "198.18.0.0/30", "", 0);
  std::string err;
  // The same refusal has two outcomes: during a connect it is kept in LastError() and the connect
  // succeeds, while ApplyDefaultRoute, asked for the default alone, returns false with the same
  // text.
  EXPECT_TRUE(Bring({}, false, &err)) << "connect goes on without the default";
  EXPECT_EQ(tunnel_->LastError(),
            "no physical default gateway; refusing VPN 0.0.0.0/0 (would blackhole)");
  EXPECT_TRUE(RoutesOn(tunIndex_).empty());
  EXPECT_FALSE(tunnel_->ApplyDefaultRoute(&err));
  EXPECT_EQ(err, "no physical default gateway; refusing VPN 0.0.0.0/0 (would blackhole)");
}

}  // namespace

namespace {

// Doubles that may be called from two threads at once.
class LockedTun : public platform::tun::Driver {
 public:
  // No method changes a member after construction, so the class needs no lock of its own. The
  // index is the fake net's link index for the adapter.
  explicit LockedTun(uint32_t index) : index_(index) {}
  bool Load() override { return true; }
  platform::tun::Adapter* CreateAdapter(const std::string&, const std::string&) override {
    return reinterpret_cast<platform::tun::Adapter*>(&adapter_);
  }
  void CloseAdapter(platform::tun::Adapter*) override {}
  platform::tun::Adapter* OpenAdapter(const std::string&) override { return nullptr; }
  uint64_t GetAdapterLuid(platform::tun::Adapter*) override { return index_; }
  platform::tun::Session* StartSession(platform::tun::Adapter*, uint32_t, int) override {
    return reinterpret_cast<platform::tun::Session*>(&session_);
  }
  void EndSession(platform::tun::Session*) override {}
  const uint8_t* ReceivePacket(platform::tun::Session*, uint32_t*) override { return nullptr; }
  void ReleaseReceivePacket(platform::tun::Session*, const uint8_t*) override {}
  uint8_t* AllocateSendPacket(platform::tun::Session*, uint32_t) override { return nullptr; }
  void SendPacket(platform::tun::Session*, const uint8_t*) override {}
  int GetReadWaitEvent(platform::tun::Session*) override { return -1; }

 private:
  uint32_t index_;
  int adapter_ = 0, session_ = 0;
};

// Puts one mutex around the route and address calls alike, since both end in the same FakeNet,
// which must outlive this object.
class LockedNet : public net::Routes, public net::Addresses {
 public:
  explicit LockedNet(net::FakeNet& n) : n_(n) {}
  platform::SysError List(std::vector<net::Route>* out) override {
    std::lock_guard<std::mutex> l(m_);
    return n_.List(out);
  }
  platform::SysError Add(const net::Route& r) override {
    std::lock_guard<std::mutex> l(m_);
    return n_.Add(r);
  }
  platform::SysError Delete(const net::Route& r) override {
    std::lock_guard<std::mutex> l(m_);
    return n_.Delete(r);
  }
  platform::SysError Best(uint32_t d, net::Route* out) override {
    std::lock_guard<std::mutex> l(m_);
    return n_.Best(d, out);
  }
  platform::SysError List(uint32_t i, std::vector<net::Address>* out) override {
    std::lock_guard<std::mutex> l(m_);
    return n_.List(i, out);
  }
  platform::SysError Add(const net::Address& a) override {
    std::lock_guard<std::mutex> l(m_);
    return n_.Add(a);
  }
  platform::SysError Delete(const net::Address& a) override {
    std::lock_guard<std::mutex> l(m_);
    return n_.Delete(a);
  }

 private:
  net::FakeNet& n_;
  std::mutex m_;
};

// The adapter set-up of a reconnect runs while an apply reads the adapter for its routes
// (run under ThreadSanitizer by scripts/sanitize).
TEST(SslTunnelThreads, AdapterSetUpAndAnApplyShareTheAdapterFieldsUnderTheRouteLock) {
  net::FakeNet fake;
  const uint32_t eth = fake.AddLink("eth0");
  const uint32_t tun = fake.AddLink("DravikSSL");
  fake.PutAddress(eth, "198.18.0.1/30");
  fake.PutRoute(eth, "0.0.0.0/0", "198.18.0.2", 100);
  auto locked = std::make_shared<LockedNet>(fake);
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tbq-ssl-race-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  PhysicalDefault::Deps guardDeps;
  guardDeps.routes = locked.get();
  guardDeps.links = &fake;
  guardDeps.addresses = locked.get();
  guardDeps.debug_log_path = [dir] { return (dir / "vpn_debug.log").string(); };
  guardDeps.log = [](const std::string&) {};
  PhysicalDefault guard(guardDeps);
  SslTunnel::Deps p;
  p.guard = &guard;
  p.tun = std::make_shared<LockedTun>(tun);
  p.routes = locked;
  p.addresses = locked;
  p.cleanupSettleMs = 0;
  SslTunnel t(std::move(p));
  // Done before the thread starts, because Prepare writes the tunnel's fields without a lock.
  SslTunnelTestAccess::Prepare(t, "203.0.113.9", {}, true);
  std::atomic<bool> done{false};
  // Plays the apply: it asks for the gateway's host route in a tight loop until done is set, so it
  // overlaps the set-ups and clean-ups below at many points.
  std::thread apply([&] {
    while (!done) SslTunnelTestAccess::EnsureEndpointRoute(t);
  });
  for (int i = 0; i < 200; ++i) {
    std::string err;
    // SetupTun is called without a lock here, so it has to take what it needs by itself; the
    // CleanupTun helper takes route_mutex_ first.
    ASSERT_TRUE(SslTunnelTestAccess::SetupTun(t, &err)) << err;
    SslTunnelTestAccess::CleanupTun(t);
  }
  done = true;
  apply.join();
  t.Disconnect();
  std::filesystem::remove_all(dir);
}

// A disconnect frees the control connection while the packet worker may be inside a read or
// a write: the close waits for them (run under AddressSanitizer by scripts/sanitize).
TEST(SslTunnelThreads, ClosingTheControlConnectionNeverFreesItUnderAReadOrWrite) {
  // Once the tunnel has closed its end, the gateway thread's SSL_write could raise SIGPIPE and
  // kill the test process.
  signal(SIGPIPE, SIG_IGN);
  for (int round = 0; round < 20; ++round) {
    PskTlsPair pair;
    ASSERT_TRUE(pair.Open());
    const int* fds = pair.fds;
    SSL* server = pair.server;
    // Set after the handshake, which Open does on blocking sockets. With O_NONBLOCK an SSL call
    // returns instead of waiting for the peer, so the gateway loop gets back to its check of done.
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);

    SslTunnel::Deps p;
    p.cleanupSettleMs = 0;
    SslTunnel t(std::move(p));
    // Ownership of the client context, the client SSL object and fds[0] passes to the tunnel here,
    // and the pair's destructor frees just the server side, so nothing is freed twice.
    SslTunnelTestAccess::AdoptTls(t, pair.clientCtx, pair.client, fds[0]);
    std::atomic<bool> done{false};
    // The server's SSL object is used by this thread alone until the join. Results are ignored,
    // since the calls are bound to fail once the other end closes.
    std::thread gateway([&] {
      char data[512] = {};
      while (!done) {
        SSL_write(server, data, sizeof data);
        SSL_read(server, data, sizeof data);
      }
    });
    // Keeps calling after the close as well, so a read or write must also cope with a connection
    // that is already gone. Failures are expected and ignored.
    std::thread worker([&] {
      std::string out, err;
      while (!done) {
        SslTunnelTestAccess::TlsRead(t, &out, &err);
        SslTunnelTestAccess::TlsWrite(t, "frame", &err);
      }
    });
    // Lets both threads get going first, so the close is likely to land while a call is in
    // progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    SslTunnelTestAccess::CloseTls(t);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    done = true;
    worker.join();
    gateway.join();
  }
}

}  // namespace
