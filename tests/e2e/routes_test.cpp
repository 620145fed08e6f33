// The route, link and address layer and the default-route guard on real kernel routes, inside
// network namespaces.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/route_guard/physical_default.h"
#include "platform/net/addresses_linux.h"
#include "platform/net/ipv4.h"
#include "platform/net/links_linux.h"
#include "platform/net/routes_adapter_default.h"
#include "platform/net/routes_linux.h"
#include "rig/rig.h"

namespace net = platform::net;

namespace {

// Bad text marks the test as failed and gives 0, but does not stop it; EXPECT is needed because
// ASSERT cannot be used in a function that returns a value.
uint32_t Ip(const std::string& s) {
  uint32_t a = 0;
  EXPECT_TRUE(net::ParseIpv4(s, &a)) << s;
  return a;
}

// An empty gw becomes gateway 0, a route directly on the interface, as the tun rows need.
net::Route RouteTo(const std::string& prefix_text, uint32_t if_index, const std::string& gw = {},
                   uint32_t metric = 0) {
  net::Ipv4Prefix p;
  EXPECT_TRUE(net::ParseRouteText(prefix_text, &p)) << prefix_text;
  net::Route r;
  r.destination = p.address;
  r.prefix = p.prefix;
  r.if_index = if_index;
  r.gateway = gw.empty() ? 0 : Ip(gw);
  r.metric = metric;
  return r;
}

std::vector<net::Route> Rows(const std::string& prefix_text) {
  std::vector<net::Route> all, out;
  EXPECT_TRUE(net::SystemRoutes().List(&all).ok());
  net::Ipv4Prefix p;
  EXPECT_TRUE(net::ParseRouteText(prefix_text, &p));
  for (const auto& r : all) {
    if (r.destination == p.address && r.prefix == p.prefix) out.push_back(r);
  }
  return out;
}

// A tun device owned by the calling process (it lives in the caller's namespace).
int OpenTun(const std::string& name) {
  // The device lasts as long as this descriptor, so callers keep it open until their last check.
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class RoutesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rig::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
    host_ = std::make_unique<rig::Netns>("routes");
    peer_ = std::make_unique<rig::Netns>("routespeer");
    // Two links between the same two namespaces give the host side two uplinks to choose from; no
    // default route is set, so each test adds what it needs.
    link_ = std::make_unique<rig::Veth>(*host_, *peer_, "uplink0", "down0");
    other_ = std::make_unique<rig::Veth>(*host_, *peer_, "uplink1", "down1");
  }
  void TearDown() override {
    // Links go before the namespaces they join. After a skip all of these are null and reset does
    // nothing.
    other_.reset();
    link_.reset();
    peer_.reset();
    host_.reset();
  }
  std::unique_ptr<rig::Netns> host_, peer_;
  std::unique_ptr<rig::Veth> link_, other_;
};

TEST_F(RoutesE2E, AddListDeleteAndAlreadyExists) {
  ASSERT_TRUE(rig::InNetns(*host_, [&] {
    net::Routes& routes = net::SystemRoutes();
    net::Link up0, up1;
    ASSERT_TRUE(net::SystemLinks().ByName("uplink0", &up0).ok());
    ASSERT_TRUE(net::SystemLinks().ByName("uplink1", &up1).ok());
    net::Route r = RouteTo("10.77.0.0/16", up0.index, link_->addr_b, 30);
    ASSERT_TRUE(routes.Add(r).ok());
    auto rows = Rows("10.77.0.0/16");
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(up0.index, rows[0].if_index);
    EXPECT_EQ(Ip(link_->addr_b), rows[0].gateway);
    EXPECT_EQ(30u, rows[0].metric);

    // Again on the same interface: "already exists", which callers count as created.
    platform::SysError again = routes.Add(r);
    EXPECT_EQ(EEXIST, again.errnum);
    EXPECT_EQ(platform::kErrorObjectAlreadyExists, again.win);
    // The same destination and metric on another interface is a clash, not a success.
    platform::SysError clash = routes.Add(RouteTo("10.77.0.0/16", up1.index, other_->addr_b, 30));
    EXPECT_EQ(EBUSY, clash.errnum);
    EXPECT_NE(platform::kErrorObjectAlreadyExists, clash.win);
    EXPECT_EQ(1u, Rows("10.77.0.0/16").size());
    // Taken by a row that is no unicast route: a clash as well, and nothing was added.
    ASSERT_TRUE(rig::Sh("ip route add blackhole 10.78.0.0/16 metric 30").ok());
    EXPECT_EQ(EBUSY, routes.Add(RouteTo("10.78.0.0/16", up0.index, link_->addr_b, 30)).errnum);
    EXPECT_TRUE(Rows("10.78.0.0/16").empty());

    net::Route best;
    ASSERT_TRUE(routes.Best(Ip("10.77.3.4"), &best).ok());
    EXPECT_EQ(up0.index, best.if_index);
    EXPECT_EQ(Ip(link_->addr_b), best.gateway);
    EXPECT_EQ(16, best.prefix);
    EXPECT_EQ(30u, best.metric);

    ASSERT_TRUE(routes.Delete(r).ok());
    EXPECT_TRUE(Rows("10.77.0.0/16").empty());
    platform::SysError gone = routes.Delete(r);
    EXPECT_EQ(ESRCH, gone.errnum);
    EXPECT_EQ(platform::kErrorNotFound, gone.win);
    // With the /16 gone, no default route and only the two link subnets left, the address has no
    // route at all.
    EXPECT_EQ(ENETUNREACH, routes.Best(Ip("10.77.3.4"), &best).errnum);
  }));
}

}  // namespace

namespace {

TEST_F(RoutesE2E, LinksAddressesAndTheDefaultPairOnATun) {
  ASSERT_TRUE(rig::InNetns(*host_, [&] {
    int fd = OpenTun("DravikSSL");
    ASSERT_GE(fd, 0) << "tun: " << strerror(errno);
    net::Links& links = net::SystemLinks();
    net::Link tun;
    ASSERT_TRUE(links.ByName("DravikSSL", &tun).ok());
    EXPECT_FALSE(tun.admin_up);
    // Neither value is what a new tun has: it starts down and with an MTU of 1500, so reading them
    // back proves the change.
    ASSERT_TRUE(links.SetMtu(tun.index, 1399).ok());
    // The kernel refuses routes through an interface that is down, so this comes before the
    // default pair below.
    ASSERT_TRUE(links.SetUp(tun.index, true).ok());
    net::Link again;
    ASSERT_TRUE(links.ByIndex(tun.index, &again).ok());
    EXPECT_EQ("DravikSSL", again.name);
    EXPECT_TRUE(again.admin_up);
    EXPECT_EQ(1399u, again.mtu);
    EXPECT_EQ(ENODEV, links.ByName("nosuch0", &again).errnum);
    std::vector<net::Link> all;
    ASSERT_TRUE(links.List(&all).ok());
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const net::Link& l) { return l.name == "uplink0"; }));

    net::Addresses& addrs = net::SystemAddresses();
    net::Address a{tun.index, Ip("10.8.0.5"), 24};
    ASSERT_TRUE(addrs.Add(a).ok());
    EXPECT_EQ(platform::kErrorObjectAlreadyExists, addrs.Add(a).win);
    std::vector<net::Address> on_tun;
    ASSERT_TRUE(addrs.List(tun.index, &on_tun).ok());
    ASSERT_EQ(1u, on_tun.size());
    EXPECT_EQ(Ip("10.8.0.5"), on_tun[0].address);
    EXPECT_EQ(24, on_tun[0].prefix);

    // The full tunnel's pair wins over the physical default without touching it.
    net::Link up0;
    ASSERT_TRUE(links.ByName("uplink0", &up0).ok());
    ASSERT_TRUE(net::SystemRoutes().Add(RouteTo("0.0.0.0/0", up0.index, link_->addr_b)).ok());
    ASSERT_TRUE(net::AddAdapterDefaultRoute(net::SystemRoutes(), tun.index, 5).ok());
    net::Route best;
    ASSERT_TRUE(net::SystemRoutes().Best(Ip("203.0.113.9"), &best).ok());
    EXPECT_EQ(tun.index, best.if_index);
    EXPECT_EQ(1, best.prefix);
    std::vector<net::Route> table;
    ASSERT_TRUE(net::SystemRoutes().List(&table).ok());
    EXPECT_EQ(2u, net::AdapterDefaultRows(table, tun.index).size());
    // Rows compares the prefix length, so the two /1 routes are not counted and this is the
    // untouched physical default alone.
    EXPECT_EQ(1u, Rows("0.0.0.0/0").size());

    ASSERT_TRUE(net::DeleteAdapterDefaultRoute(net::SystemRoutes(), tun.index).ok());
    ASSERT_TRUE(net::SystemRoutes().Best(Ip("203.0.113.9"), &best).ok());
    EXPECT_EQ(up0.index, best.if_index);
    EXPECT_EQ(0, best.prefix);
    ASSERT_TRUE(addrs.Delete(a).ok());
    close(fd);
  }));
}

}  // namespace

namespace {

// The guard on the real kernel with its snapshot file in a folder of the test's own.
class GuardE2E : public RoutesE2E {
 protected:
  void SetUp() override {
    RoutesE2E::SetUp();
    // GTEST_SKIP in the base leaves only the base's SetUp, so this one has to stop itself.
    if (IsSkipped()) return;
    dir_ = rig::LogDir() + "/guard-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    RoutesE2E::TearDown();
  }
  // In the child: the guard on the system's route layer, the file under dir_, log lines as
  // notes.
  PhysicalDefault TestGuard() const {
    PhysicalDefault::Deps deps = PhysicalDefault::Deps::Linux();
    // The closure takes a copy, so the guard does not depend on the fixture object.
    std::string dir = dir_;
    // The snapshot is written beside the debug log, so moving the log path also moves the snapshot
    // to dir_, where SnapPath looks.
    deps.debug_log_path = [dir] { return dir + "/vpn_debug.log"; };
    // Notes travel back to the parent, where the tests compare whole log lines.
    deps.log = [](const std::string& s) { rig::Note(s); };
    return PhysicalDefault(deps);
  }
  std::string SnapPath() const { return dir_ + "/physical_default_route.snap"; }
  std::string ReadSnap() const {
    std::ifstream f(SnapPath(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(GuardE2E, SnapshotPicksTheCheaperUplinkAndRestoresItAfterItWentAway) {
  // The lower metric is preferred, so uplink1 with 50 must win over uplink0 with 200.
  host_->SetDefaultRoute(link_->addr_b, "uplink0", 200);
  host_->SetDefaultRoute(other_->addr_b, "uplink1", 50);
  const int up1 = host_->IfIndex("uplink1");
  rig::ChildResult r = rig::RunInNetns(*host_, [&] {
    PhysicalDefault guard = TestGuard();
    PhysicalDefaultSnapshot rec;
    std::string err;
    ASSERT_TRUE(guard.EnsureSnapshot(0, &rec, &err)) << err;
    EXPECT_EQ(other_->addr_b, rec.gateway_text);
    EXPECT_EQ(static_cast<uint32_t>(up1), rec.if_index);
    EXPECT_EQ(50u, rec.metric);
    EXPECT_EQ(PhysicalDefault::FormatSnapshotLine(rec), ReadSnap());

    // Both physical defaults disappear (a crashed tunnel, a flapping uplink).
    ASSERT_TRUE(rig::Sh("ip route del default dev uplink0; ip route del default dev uplink1").ok());
    EXPECT_FALSE(guard.HasPhysicalDefault());
    // Only the recorded route comes back, and the record and its file are spent afterwards; a file
    // left behind would be replayed by a later ClearOrphan.
    guard.RestoreAndForget(&rec);
    EXPECT_FALSE(rec.valid);
    EXPECT_FALSE(std::filesystem::exists(SnapPath()));
  });
  EXPECT_TRUE(r.ok) << r.Summary();
  // Read from the parent after the child has ended: routes belong to the namespace, so the
  // restored one outlives the guard.
  const std::string routes = host_->ShOk("ip route show default");
  EXPECT_NE(std::string::npos, routes.find("via " + other_->addr_b + " dev uplink1"
                                           " proto static metric 50")) << routes;
  EXPECT_EQ(std::string::npos, routes.find("uplink0")) << routes;
}

TEST_F(GuardE2E, ClearOrphanAfterACrashRemovesTunnelDefaultsAndReplaysTheFile) {
  host_->SetDefaultRoute(link_->addr_b, "uplink0", 0);
  const uint32_t up0 = static_cast<uint32_t>(host_->IfIndex("uplink0"));
  rig::ChildResult r = rig::RunInNetns(*host_, [&] {
    PhysicalDefault guard = TestGuard();
    // The crashed run: snapshot taken, full tunnel on DravikSSL, physical default gone.
    PhysicalDefaultSnapshot rec;
    // Taken while uplink0's default is still there; once that route is deleted below there would
    // be no physical default to record.
    ASSERT_TRUE(guard.EnsureSnapshot(0, &rec, nullptr));
    int fd = OpenTun("DravikSSL");
    ASSERT_GE(fd, 0);
    net::Link tun;
    ASSERT_TRUE(net::SystemLinks().ByName("DravikSSL", &tun).ok());
    ASSERT_TRUE(net::SystemLinks().SetUp(tun.index, true).ok());
    ASSERT_TRUE(net::AddAdapterDefaultRoute(net::SystemRoutes(), tun.index, 5).ok());
    ASSERT_TRUE(net::SystemRoutes().Add(RouteTo("0.0.0.0/0", tun.index, {}, 5)).ok());
    ASSERT_TRUE(net::SystemRoutes().Add(RouteTo("10.60.0.0/16", tun.index, {}, 5)).ok());
    // dev limits the deletion to the physical default; the tunnel's own /0 stays for ClearOrphan
    // to find.
    ASSERT_TRUE(rig::Sh("ip route del default dev uplink0").ok());
    ASSERT_TRUE(std::filesystem::exists(SnapPath()));

    // The next start.
    guard.ClearOrphan();
    std::vector<net::Route> table;
    ASSERT_TRUE(net::SystemRoutes().List(&table).ok());
    EXPECT_TRUE(net::AdapterDefaultRows(table, tun.index).empty());
    EXPECT_EQ(1u, Rows("10.60.0.0/16").size()) << "split routes are not default routes";
    auto defaults = Rows("0.0.0.0/0");
    ASSERT_EQ(1u, defaults.size());
    EXPECT_EQ(up0, defaults[0].if_index);
    EXPECT_EQ(Ip(link_->addr_b), defaults[0].gateway);
    EXPECT_EQ(25u, defaults[0].metric) << "a saved metric of 0 comes back as 25";
    EXPECT_FALSE(std::filesystem::exists(SnapPath()));
    // Held open until here: closing it removes the device with its routes, and the checks above
    // could then pass without any cleanup.
    close(fd);
  });
  EXPECT_TRUE(r.ok) << r.Summary();
  // Compares whole lines, so the result at the end is part of the match for both the /0 and the /1
  // deletions.
  auto logged = [&](const std::string& line) {
    return std::find(r.notes.begin(), r.notes.end(), line) != r.notes.end();
  };
  EXPECT_TRUE(logged("PhysicalDefault orphan delete /0 on DravikSSL result=0")) << r.Summary();
  EXPECT_TRUE(logged("PhysicalDefault orphan delete /1 on DravikSSL result=0")) << r.Summary();
}

TEST_F(GuardE2E, ReplayNeverInstallsAGatewayOffTheInterfacesNetworks) {
  // Read in the parent, because the file has to be complete before the child starts; the child
  // runs in the same namespace, so the index holds there.
  const int up0 = host_->IfIndex("uplink0");
  // A file naming a gateway that no network of uplink0 holds.
  std::ofstream(SnapPath(), std::ios::binary)
      << "1 " << up0 << " " << up0 << " 16843009 25 1.1.1.1\n";
  rig::ChildResult r = rig::RunInNetns(*host_, [&] {
    PhysicalDefault guard = TestGuard();
    guard.ClearOrphan();
    EXPECT_TRUE(Rows("0.0.0.0/0").empty());
    EXPECT_FALSE(std::filesystem::exists(SnapPath()));
  });
  EXPECT_TRUE(r.ok) << r.Summary();
}

TEST_F(GuardE2E, RefusesWithOnlyAnOnLinkDefaultOrNone) {
  rig::ChildResult r = rig::RunInNetns(*host_, [&] {
    PhysicalDefault guard = TestGuard();
    // The first round runs true, which changes nothing, and so has no default route; the second
    // adds one without a gateway. A snapshot needs a gateway, so both are refused.
    for (const char* setup : {"true", "ip route add default dev uplink0"}) {
      SCOPED_TRACE(setup);
      ASSERT_TRUE(rig::Sh(setup).ok());
      PhysicalDefaultSnapshot rec;
      std::string err;
      EXPECT_FALSE(guard.EnsureSnapshot(0, &rec, &err));
      EXPECT_EQ(PhysicalDefault::kRefusalText, err);
      EXPECT_FALSE(rec.valid);
      EXPECT_FALSE(std::filesystem::exists(SnapPath()));
    }
  });
  EXPECT_TRUE(r.ok) << r.Summary();
  auto count = [&](const std::string& line) {
    return std::count(r.notes.begin(), r.notes.end(), line);
  };
  // Both rounds give the caller the same refusal text; only the log tells the two reasons apart,
  // one line for each.
  EXPECT_EQ(1, count("PhysicalDefault Snapshot: no physical default route"));
  EXPECT_EQ(1, count("PhysicalDefault Snapshot: physical default is on-link (no gw); refuse"));
}

}  // namespace

namespace {

TEST_F(RoutesE2E, MultipathDefaultShowsItsFirstNexthop) {
  host_->ShOk("ip route add default metric 7 nexthop via " + link_->addr_b +
              " dev uplink0 nexthop via " + other_->addr_b + " dev uplink1");
  const uint32_t up0 = static_cast<uint32_t>(host_->IfIndex("uplink0"));
  ASSERT_TRUE(rig::InNetns(*host_, [&] {
    // One route with two next hops must list as a single row that takes gateway and interface from
    // the first one; uplink1 does not appear.
    auto rows = Rows("0.0.0.0/0");
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(up0, rows[0].if_index);
    EXPECT_EQ(Ip(link_->addr_b), rows[0].gateway);
    EXPECT_EQ(7u, rows[0].metric);
  }));
}

}  // namespace
