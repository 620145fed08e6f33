// The route book both tunnels keep: where the gateway's host route goes, what one removal pass
// takes away and in which order, and that the gateway route record covers every route it made.
#include "host/routing/route_book.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/route_guard/route_guard.h"
#include "platform/net/ipv4.h"
#include "platform/testing/fake_net.h"

namespace {

namespace net = platform::net;
using Texts = std::vector<std::string>;

// Drives the route book over an in-memory network and compares what it adds, deletes and reports.
// Book wires it to the fake network, to this guard, which succeeds every time and counts its
// calls, and to a callback that notes in record_ each gateway route put on or taken off. The tests
// add gateway and tunnel routes, then call RemoveAll and match net_.deleted and record_ against
// what went on, order included.
class CountingGuard : public RouteGuard {
 public:
  bool EnsureSnapshot(uint64_t, PhysicalDefaultSnapshot* s, std::string*) override {
    ++ensures;
    s->valid = true;
    s->gateway = 1;
    return true;
  }
  // The record is reset, as the real guard does once a restore has succeeded.
  void RestoreAndForget(PhysicalDefaultSnapshot* s) override {
    ++restores;
    *s = PhysicalDefaultSnapshot{};
  }
  int ensures = 0, restores = 0;
};

class RouteBookTest : public ::testing::Test {
 protected:
  // The order of adding gives eth0 index 1, wlan0 index 2 and the tunnel index 3, which the
  // expected texts spell out as if=1 and if=3. The two routes put here are the baseline that the
  // tests count back to.
  void SetUp() override {
    eth_ = net_.AddLink("eth0");
    wlan_ = net_.AddLink("wlan0");
    tun_ = net_.AddLink("DravikSSL");
    net_.PutRoute(eth_, "0.0.0.0/0", "192.168.1.1", 100);
    net_.PutRoute(eth_, "192.168.1.0/24", "", 100);
  }
  // The callback holds this fixture's pointer, so a book must not outlive its test.
  RouteBook Book(RouteBook::GatewayPath path) {
    return RouteBook(RouteBook::Deps{&net_, &guard_,
                                     [this](const RouteEntry& e, uint32_t metric, bool added) {
                                       record_.push_back((added ? "record " : "forget ") +
                                                         e.route + " via " + e.next_hop + " m" +
                                                         std::to_string(metric));
                                     }},
                     path);
  }
  // Lists the additions since net_.added was last emptied; deletions are kept apart in
  // net_.deleted.
  Texts Changes() {
    Texts out;
    for (const net::Route& r : net_.added) out.push_back("add " + Text(r));
    return out;
  }
  static std::string Text(const net::Route& r) {
    return net::PrefixText({r.destination, r.prefix}) + " if=" + std::to_string(r.if_index) +
           " m" + std::to_string(r.metric);
  }

  net::FakeNet net_;
  CountingGuard guard_;
  Texts record_;
  uint32_t eth_ = 0, wlan_ = 0, tun_ = 0;
};

TEST_F(RouteBookTest, GatewayRouteFollowsThePolicyWhenTheTunnelIsTheBestWay) {
  struct Case {
    RouteBook::GatewayPath path;
    bool added;
  } cases[] = {{RouteBook::GatewayPath::kOutsideTunnel, true},
               {RouteBook::GatewayPath::kNoneWhenTunnelled, false}};
  for (const Case& c : cases) {
    // Keeps the two routes from SetUp and drops whatever the previous case left, such as the
    // halves put in by hand below.
    net_.routes.resize(2);
    net_.added.clear();
    net_.PutRoute(tun_, "0.0.0.0/1", "", 5);
    net_.PutRoute(tun_, "128.0.0.0/1", "", 5);
    RouteBook book = Book(c.path);
    const RouteBook::GatewayOutcome o = book.AddGatewayRoute("203.0.113.9", tun_);
    EXPECT_EQ(o.attempted, c.added);
    if (c.added) {
      // The host route copies the next hop of eth0's default, and its /32 outranks the tunnel's
      // /1, so traffic to the gateway stays outside the tunnel.
      EXPECT_EQ(Changes(), (Texts{"add 203.0.113.9/32 if=1 m1"}));
      EXPECT_EQ(net::Ipv4Text(net_.added[0].gateway), "192.168.1.1");
    } else {
      EXPECT_TRUE(Changes().empty());
    }
    book.RemoveAll(tun_);
  }
}

TEST_F(RouteBookTest, OneRemovalPassTakesTunnelRoutesThenTheGatewayRouteThenTheGuard) {
  RouteBook book = Book(RouteBook::GatewayPath::kOutsideTunnel);
  ASSERT_TRUE(book.AddGatewayRoute("203.0.113.9", tun_).attempted);
  ASSERT_EQ(book.AddTunnelRoute("10.2.3.4", tun_, true, nullptr), RouteBook::AddResult::kAdded);
  // The third argument says whether a default entry may go on. With false it is skipped; with true
  // it becomes two /1 halves, so that eth0's own /0 stays untouched.
  ASSERT_EQ(book.AddTunnelRoute("0.0.0.0/0", tun_, false, nullptr),
            RouteBook::AddResult::kSkippedDefault);
  ASSERT_EQ(book.AddTunnelRoute("0.0.0.0/0", tun_, true, nullptr), RouteBook::AddResult::kAdded);
  RouteBook::Failure f;
  EXPECT_EQ(book.AddTunnelRoute("10.0.0/8", tun_, true, &f), RouteBook::AddResult::kBadText);
  EXPECT_EQ(f.text_error, net::RouteTextError::kBadAddress);
  EXPECT_TRUE(book.HasRoute("10.2.3.4"));
  EXPECT_TRUE(book.HasDefault());
  // One snapshot for all the calls above, though two of them named the default route.
  EXPECT_EQ(guard_.ensures, 1);

  book.RemoveAll(tun_);
  Texts deleted;
  for (const net::Route& r : net_.deleted) deleted.push_back("del " + Text(r));
  // Tunnel routes come off in the order they went on, and the gateway's host route last. Taken off
  // first, it would leave the tunnel's halves as the best way to the gateway.
  EXPECT_EQ(deleted, (Texts{"del 10.2.3.4/32 if=3 m5", "del 0.0.0.0/1 if=3 m5",
                            "del 128.0.0.0/1 if=3 m5", "del 203.0.113.9/32 if=1 m1"}));
  EXPECT_EQ(record_, (Texts{"record 203.0.113.9/32 via 192.168.1.1 m1",
                            "forget 203.0.113.9/32 via 192.168.1.1 m1"}));
  EXPECT_EQ(guard_.restores, 1);
  EXPECT_FALSE(book.HoldsAnything());
  EXPECT_EQ(net_.routes.size(), 2u);

  book.RemoveAll(tun_);
  EXPECT_EQ(net_.deleted.size(), 4u) << "a second pass finds nothing to take away";
}

TEST_F(RouteBookTest, AGatewayRouteOnANewUplinkIsRecordedAndGoesToo) {
  // The uplink changed between two applies (eth0 went down and took its routes): the host
  // route the second apply puts on wlan0 must not outlive the tunnel.
  RouteBook book = Book(RouteBook::GatewayPath::kOutsideTunnel);
  ASSERT_TRUE(book.AddGatewayRoute("203.0.113.9", tun_).attempted);
  // This also takes away the host route just added on eth0, while the book still holds its entry.
  std::erase_if(net_.routes, [&](const net::Route& r) { return r.if_index == eth_; });
  net_.PutRoute(wlan_, "0.0.0.0/0", "10.0.0.1", 50);
  // Same gateway, new next hop: the book has to take this as a second entry and not as a repeat of
  // the first.
  ASSERT_TRUE(book.AddGatewayRoute("203.0.113.9", tun_).attempted);
  EXPECT_EQ(net_.RoutesTo("203.0.113.9/32", wlan_).size(), 1u);
  book.RemoveAll(tun_);
  EXPECT_TRUE(net_.RoutesTo("203.0.113.9/32").empty());
  // The eth0 entry is forgotten too, although its route had already vanished; otherwise its line
  // would stay in the record.
  EXPECT_EQ(record_, (Texts{"record 203.0.113.9/32 via 192.168.1.1 m1",
                            "record 203.0.113.9/32 via 10.0.0.1 m1",
                            "forget 203.0.113.9/32 via 192.168.1.1 m1",
                            "forget 203.0.113.9/32 via 10.0.0.1 m1"}));
}

TEST_F(RouteBookTest, EntriesGoOnAsTheirNetworksOnceEachAndComeOffAsTheyWentOn) {
  using R = RouteBook::AddResult;
  using E = net::RouteTextError;
  struct Case {
    const char* text;
    R result;
    E text_error;
    Texts added;  // what the kernel is asked to add for it
  } cases[] = {
      {"198.19.110.7/24", R::kAdded, E::kNone, {"add 198.19.110.0/24 if=3 m5"}},
      {"198.19.110.0/24", R::kAdded, E::kNone, {}},
      {"198.19.110.255/24", R::kAdded, E::kNone, {}},
      {"198.19.111.0/24abc", R::kAdded, E::kNone, {"add 198.19.111.0/24 if=3 m5"}},
      {"198.19.111.9/24 x", R::kAdded, E::kNone, {}},
      {"198.19.112.9", R::kAdded, E::kNone, {"add 198.19.112.9/32 if=3 m5"}},
      {"198.19.112.9/32", R::kAdded, E::kNone, {}},
      {"198.19.0.0/ +16", R::kAdded, E::kNone, {"add 198.19.0.0/16 if=3 m5"}},
      {"198.19.0.0/016", R::kAdded, E::kNone, {}},
      {"198.19.113.7/23", R::kAdded, E::kNone, {"add 198.19.112.0/23 if=3 m5"}},
      {"10.1.0/16", R::kBadText, E::kBadAddress, {}},
      {" 10.1.0.0/16", R::kBadText, E::kBadAddress, {}},
      {"", R::kIgnored, E::kNone, {}},
      {"fd00::/8", R::kIgnored, E::kNone, {}},
      {"10.1.0.0/", R::kBadText, E::kBadPrefix, {}},
      {"10.1.0.0/x16", R::kBadText, E::kBadPrefix, {}},
      {"10.1.0.0/33", R::kBadText, E::kBadPrefix, {}},
      {"10.1.0.0/-8", R::kBadText, E::kBadPrefix, {}},
      {"10.1.0.0/4294967312", R::kBadText, E::kBadPrefix, {}},
      // An entry whose network is everything is the default route, and is one too.
      {"198.19.110.7/0", R::kAdded, E::kNone, {"add 0.0.0.0/1 if=3 m5", "add 128.0.0.0/1 if=3 m5"}},
      {"0.0.0.0/-0", R::kAdded, E::kNone, {}},
  };
  // One book runs through all the rows, so their order matters: an entry whose network is already
  // on still returns kAdded, but nothing is added for it.
  RouteBook book = Book(RouteBook::GatewayPath::kOutsideTunnel);
  Texts all_added;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    net_.added.clear();
    RouteBook::Failure f;
    EXPECT_EQ(book.AddTunnelRoute(c.text, tun_, true, &f), c.result);
    EXPECT_EQ(f.text_error, c.text_error);
    EXPECT_EQ(Changes(), c.added);
    all_added.insert(all_added.end(), c.added.begin(), c.added.end());
  }
  // The last two rows both mean the default route, yet the snapshot is asked for once.
  EXPECT_EQ(guard_.ensures, 1);
  // Recorded once per network, under the text that first named it.
  Texts recorded;
  for (const RouteEntry& e : book.Entries()) recorded.push_back(e.route);
  EXPECT_EQ(recorded, (Texts{"198.19.110.7/24", "198.19.111.0/24abc", "198.19.112.9",
                             "198.19.0.0/ +16", "198.19.113.7/23", "198.19.110.7/0"}));

  book.RemoveAll(tun_);
  Texts deleted;
  // Labelled "add" on purpose, so that the deletions can be compared directly with the list of
  // additions, order included.
  for (const net::Route& r : net_.deleted) deleted.push_back("add " + Text(r));
  EXPECT_EQ(deleted, all_added) << "each route taken away is one that went on";
  EXPECT_EQ(net_.routes.size(), 2u);
}

}  // namespace
