// The record of the host routes to the gateway, and the start-up repair that reads it.
#include "host/routing/gateway_route_record.h"

#include <unistd.h>

#include "../route_guard/guard_fixture.h"

namespace {

// Checks the file that remembers host routes to the gateway and the repair that reads it at the
// next start. Record adds a line of route, interface index, next hop and metric, Forget takes one
// out, and the file goes with its last line. ClearOrphan deletes a recorded route only if the
// table still holds it with the same gateway and metric, and drops the file either way.
class GatewayRouteRecordTest : public GuardTest {
 protected:
  std::string RecordFile() const { return dir_ + "/gateway_route.rec"; }
  bool HasRoute(uint32_t index, const char* gateway, uint32_t metric) {
    for (const auto& r : net_.routes) {
      if (r.destination == Ip("203.0.113.7") && r.prefix == 32 && r.if_index == index &&
          r.gateway == Ip(gateway) && r.metric == metric)
        return true;
    }
    return false;
  }
};

TEST_F(GatewayRouteRecordTest, AKilledRunsHostRouteIsRemovedOnlyWhileItIsAsRecorded) {
  const uint32_t eth = Uplink();
  const RouteEntry entry{"203.0.113.7/32", eth, "192.168.1.1"};
  struct Case {
    const char* name;
    const char* gatewayNow;  // the route's gateway at the next start
    uint32_t metricNow;
    bool removed;
  } cases[] = {
      {"unchanged", "192.168.1.1", 1, true},
      {"another gateway since", "192.168.1.254", 1, false},
      {"another metric since", "192.168.1.1", 7, false},
  };
  for (const Case& c : cases) {
    net_.PutRoute(eth, "203.0.113.7/32", c.gatewayNow, c.metricNow);
    record_->Record(entry, 1);
    record_->Record(entry, 1);  // once only
    EXPECT_EQ(ReadSnapLike(RecordFile()), "203.0.113.7/32 " + std::to_string(eth) +
                                              " 192.168.1.1 1\n")
        << c.name;
    record_->ClearOrphan();
    EXPECT_EQ(HasRoute(eth, c.gatewayNow, c.metricNow), !c.removed) << c.name;
    EXPECT_FALSE(std::filesystem::exists(RecordFile())) << c.name;
    // Clears the host route that a "not removed" case leaves, so that it cannot count in the next
    // one; Uplink's /0 stays.
    std::erase_if(net_.routes, [](const platform::net::Route& r) { return r.prefix == 32; });
  }
}

TEST_F(GatewayRouteRecordTest, ARouteTakenDownNormallyIsForgotten) {
  const uint32_t eth = Uplink();
  record_->Record({"203.0.113.7/32", eth, "192.168.1.1"}, 1);
  record_->Record({"198.51.100.9/32", eth, "192.168.1.1"}, 1);
  // Forget is given no metric: the entry alone picks the line, and the other line stays as it was.
  record_->Forget({"203.0.113.7/32", eth, "192.168.1.1"});
  EXPECT_EQ(ReadSnapLike(RecordFile()),
            "198.51.100.9/32 " + std::to_string(eth) + " 192.168.1.1 1\n");
  record_->Forget({"198.51.100.9/32", eth, "192.168.1.1"});
  EXPECT_FALSE(std::filesystem::exists(RecordFile()));
}

TEST_F(GatewayRouteRecordTest, LinesAreReadStrictly) {
  GatewayRouteRecord::Line l;
  EXPECT_TRUE(GatewayRouteRecord::ParseLine("203.0.113.7/32 2 192.168.1.1 1", &l));
  // In order: not a host route, index 0, a gateway of three parts, no metric, an extra word, a
  // negative index.
  for (const char* bad : {"203.0.113.0/24 2 192.168.1.1 1", "203.0.113.7/32 0 192.168.1.1 1",
                          "203.0.113.7/32 2 192.168.1 1", "203.0.113.7/32 2 192.168.1.1",
                          "203.0.113.7/32 2 192.168.1.1 1 x", "203.0.113.7/32 -2 192.168.1.1 1"}) {
    EXPECT_FALSE(GatewayRouteRecord::ParseLine(bad, &l)) << bad;
  }
}

}  // namespace
