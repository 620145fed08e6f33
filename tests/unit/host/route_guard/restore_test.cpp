// Giving the physical default back: after a tunnel, and at start-up after a crash.
#include "guard_fixture.h"

namespace {

// Plays the two moments when a saved default route is put back: the end of a tunnel, through
// RestoreAndForget and RestoreIfNeeded, and start-up after a crash, through ClearOrphan. The tests
// build eth0 with Uplink, empty the route table to stand for the lost default, and then look at
// the routes, the snapshot file and the log. A restore or look-up that fails keeps the file, so
// that a later call can try again; a route that is back, or whose interface is gone, is forgotten.
TEST_F(GuardTest, RestoreAndForgetBringsTheRouteBackAndForgets) {
  uint32_t eth = Uplink();
  PhysicalDefaultSnapshot rec;
  ASSERT_TRUE(guard_->EnsureSnapshot(0, &rec, nullptr));
  net_.routes.clear();  // the physical default vanished while the tunnel was up

  guard_->RestoreAndForget(&rec);
  auto rows = net_.RoutesTo("0.0.0.0/0", eth);
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(Ip("192.168.1.1"), rows[0].gateway);
  EXPECT_EQ(25u, rows[0].metric);
  EXPECT_TRUE(Logged("PhysicalDefault Restore via 192.168.1.1 ifIndex=" + std::to_string(eth) +
                     " result=0"));
  EXPECT_FALSE(SnapExists());
  EXPECT_FALSE(rec.valid);

  // Route still there: nothing created, the snapshot forgotten all the same.
  ASSERT_TRUE(guard_->EnsureSnapshot(0, &rec, nullptr));
  // Emptied so that the check below sees just what the second call creates, not the route restored
  // above.
  net_.added.clear();
  guard_->RestoreAndForget(&rec);
  EXPECT_TRUE(net_.added.empty());
  EXPECT_TRUE(Logged("PhysicalDefault RestoreIfNeeded: physical default already present"));
  EXPECT_FALSE(SnapExists());
  EXPECT_FALSE(rec.valid);
}

TEST_F(GuardTest, RestoreThatFailsKeepsFileAndRecord) {
  Uplink();
  PhysicalDefaultSnapshot rec;
  ASSERT_TRUE(guard_->EnsureSnapshot(0, &rec, nullptr));
  net_.routes.clear();
  // The kernel's ENETUNREACH shows up in the log as result 1231. File and record both have to
  // survive it, since the next call restores from them.
  net_.fail_route_add = ENETUNREACH;
  guard_->RestoreAndForget(&rec);
  EXPECT_TRUE(SnapExists());
  EXPECT_TRUE(rec.usable());
  EXPECT_TRUE(Logged("PhysicalDefault Restore via 192.168.1.1 ifIndex=1 result=1231"));
  // The next call tries again and succeeds.
  net_.fail_route_add = 0;
  guard_->RestoreAndForget(&rec);
  EXPECT_FALSE(SnapExists());
  EXPECT_FALSE(rec.valid);
}

TEST_F(GuardTest, RestoreIfNeededRules) {
  uint32_t eth = Uplink();
  net_.routes.clear();
  PhysicalDefaultSnapshot rec;
  rec.valid = true;
  rec.luid = rec.if_index = eth;
  rec.gateway = Ip("192.168.1.1");
  rec.metric = 0;  // restored with 25

  EXPECT_FALSE(guard_->RestoreIfNeeded(PhysicalDefaultSnapshot{}));
  EXPECT_TRUE(Logged("PhysicalDefault RestoreIfNeeded skipped (no valid snap)"));

  // The fake refuses the add and the table stays empty, so the call after this one still finds no
  // default and creates exactly one route.
  net_.fail_route_add = EEXIST;  // created meanwhile: 5010 counts as success
  EXPECT_TRUE(guard_->RestoreIfNeeded(rec));
  // The gap after "via" is the empty gateway_text: this record was filled by hand with the numeric
  // gateway alone.
  EXPECT_TRUE(Logged("PhysicalDefault Restore via  ifIndex=" + std::to_string(eth) + " result=5010"));
  net_.fail_route_add = 0;

  EXPECT_TRUE(guard_->RestoreIfNeeded(rec));
  ASSERT_EQ(1u, net_.added.size());
  EXPECT_EQ(25u, net_.added[0].metric);
  EXPECT_EQ(0, net_.added[0].prefix);

  // Never a default route to an address off the interface's networks, nor on a lost link.
  net_.routes.clear();
  // Both lists are emptied first: the route restored above would otherwise be found already
  // present, and the gateway and link checks would not be reached.
  net_.added.clear();
  PhysicalDefaultSnapshot far = rec;
  far.gateway = Ip("203.0.113.1");
  EXPECT_FALSE(guard_->RestoreIfNeeded(far));
  PhysicalDefaultSnapshot lost = rec;
  lost.luid = lost.if_index = 77;
  EXPECT_FALSE(guard_->RestoreIfNeeded(lost));
  EXPECT_TRUE(net_.added.empty());
}

TEST_F(GuardTest, RestoreAndForgetWithoutARecordUsesTheFile) {
  uint32_t eth = Uplink();
  net_.routes.clear();
  // The fields are flag, LUID, index, gateway, metric and gateway text. The gateway number is 192
  // + 168*256 + 1*65536 + 1*16777216 = 16885952, which is 192.168.1.1. Metric 30 differs from
  // Uplink's 25, so the restored route can only have come from the file.
  WriteSnap("1 " + std::to_string(eth) + " " + std::to_string(eth) + " 16885952 30 192.168.1.1\n");
  guard_->RestoreAndForget(nullptr);
  ASSERT_EQ(1u, net_.RoutesTo("0.0.0.0/0", eth).size());
  EXPECT_EQ(30u, net_.RoutesTo("0.0.0.0/0", eth)[0].metric);
  EXPECT_FALSE(SnapExists());
}

TEST_F(GuardTest, ClearOrphanDeletesTunnelDefaultsAndReplays) {
  uint32_t eth = Uplink();
  uint32_t ssl = net_.AddLink("DravikSSL");
  uint32_t wg = net_.AddLink("dravikvpn");
  uint32_t other = net_.AddLink("tun9");
  net_.routes.clear();  // a crashed full tunnel: physical default gone
  // A tunnel's default may be a single /0 or two /1 halves, and both shapes have to go. The two
  // adapter names also differ in letter case.
  net_.PutRoute(ssl, "0.0.0.0/0", "", 5);
  net_.PutRoute(wg, "0.0.0.0/1", "", 5);
  net_.PutRoute(wg, "128.0.0.0/1", "", 5);
  net_.PutRoute(wg, "10.0.0.0/8", "", 5);      // split route: not a default route
  net_.PutRoute(other, "0.0.0.0/1", "", 5);    // not our adapter
  WriteSnap("1 " + std::to_string(eth) + " " + std::to_string(eth) + " 16885952 25 192.168.1.1\n");

  guard_->ClearOrphan();
  EXPECT_TRUE(net_.RoutesTo("0.0.0.0/0", ssl).empty());
  EXPECT_TRUE(net_.RoutesTo("0.0.0.0/1", wg).empty());
  EXPECT_TRUE(net_.RoutesTo("128.0.0.0/1", wg).empty());
  EXPECT_EQ(1u, net_.RoutesTo("10.0.0.0/8", wg).size());
  EXPECT_EQ(1u, net_.RoutesTo("0.0.0.0/1", other).size());
  // With the tunnel defaults gone, the saved route is replayed on eth0, and only then is the file
  // dropped.
  EXPECT_EQ(1u, net_.RoutesTo("0.0.0.0/0", eth).size());
  EXPECT_FALSE(SnapExists());
  EXPECT_EQ("PhysicalDefault ClearOrphan begin", logs_.front());
  EXPECT_EQ("PhysicalDefault ClearOrphan done", logs_.back());
  EXPECT_TRUE(Logged("PhysicalDefault orphan delete /0 on DravikSSL result=0"));
  EXPECT_TRUE(Logged("PhysicalDefault orphan delete /1 on dravikvpn result=0"));
}

TEST_F(GuardTest, ClearOrphanLeavesWhatItCannotReplay) {
  uint32_t eth = Uplink();
  net_.routes.clear();
  struct Case {
    std::string line;
    bool file_stays;
  };
  const std::string idx = std::to_string(eth);
  const Case cases[] = {
      {"garbage\n", true},                                            // does not load: left
      {"0 " + idx + " " + idx + " 16885952 25 192.168.1.1\n", true},  // flag 0: left
      {"1 " + idx + " " + idx + " 0 25 0.0.0.0\n", true},             // gateway 0: left
      {"1 77 77 16885952 25 192.168.1.1\n", false},                   // interface gone: forgotten
      {"1 " + idx + " " + idx + " 16843009 25 1.1.1.1\n", false},     // gateway off-link: forgotten
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    WriteSnap(c.line);
    guard_->ClearOrphan();
    EXPECT_TRUE(net_.added.empty());
    EXPECT_EQ(c.file_stays, SnapExists());
  }
}

TEST_F(GuardTest, ClearOrphanKeepsTheFileWhenTheInterfaceCannotBeLookedAt) {
  uint32_t eth = Uplink();
  net_.routes.clear();
  const std::string line =
      "1 " + std::to_string(eth) + " " + std::to_string(eth) + " 16885952 25 192.168.1.1\n";
  // Each look-up fails in turn. "Could not ask" must not be taken for "interface gone", which
  // would drop the file as in the test above, and with it the only copy of the route after a
  // crash.
  for (int* fail : {&net_.fail_links, &net_.fail_addresses}) {
    WriteSnap(line);
    *fail = ENOBUFS;
    guard_->ClearOrphan();
    *fail = 0;
    EXPECT_TRUE(net_.added.empty());
    EXPECT_TRUE(SnapExists()) << "a failed look-up is no reason to forget the saved route";
  }
  // Once the look-up works, the same file is replayed.
  guard_->ClearOrphan();
  // The file replayed here is the one the last round of the loop left behind.
  EXPECT_EQ(1u, net_.RoutesTo("0.0.0.0/0", eth).size());
  EXPECT_FALSE(SnapExists());
}

}  // namespace
