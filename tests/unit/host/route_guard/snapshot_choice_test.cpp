// Which default route the guard takes as the physical one.
#include "guard_fixture.h"

namespace {

// Checks which row of a route table the guard takes as the physical default. ChoiceTable builds
// the rows of one Case at a time in the fake network, calls Snapshot with or without an excluded
// interface, and compares the chosen gateway and metric, or the refusal and its log line. The
// other tests cover a table that cannot be read and EnsureSnapshot, which makes the same choice,
// saves it to the file and leaves a usable record standing.
struct Row {
  const char* link;     // interface name; "" = an interface whose name cannot be read
  const char* prefix;
  const char* gateway;  // "" = on-link
  uint32_t metric;
};

// Rows go into the table in the order given, which is what settles a tie. With chosen_gw null the
// guard must refuse and log refusal_log, and chosen_metric is not looked at; otherwise refusal_log
// is not looked at.
struct Case {
  const char* what;
  std::vector<Row> rows;
  const char* excluded;  // link name whose index is the excluded LUID, or ""
  const char* chosen_gw; // nullptr = refused
  uint32_t chosen_metric;
  const char* refusal_log;
};

TEST_F(GuardTest, ChoiceTable) {
  const char* kNone = "PhysicalDefault Snapshot: no physical default route";
  const char* kOnLink = "PhysicalDefault Snapshot: physical default is on-link (no gw); refuse";
  // In the on-link rows below, metric 0 counts as 0 + 100000: it loses to a gateway route of
  // metric 50 but beats one of 100001. When the on-link route wins, the guard refuses outright and
  // does not fall back to the gateway route.
  const std::vector<Case> cases = {
      {"lower metric wins", {{"eth0", "0.0.0.0/0", "10.0.0.1", 25}, {"eth1", "0.0.0.0/0", "10.1.0.1", 10}},
       "", "10.1.0.1", 10, nullptr},
      {"tie goes to the earlier row", {{"eth0", "0.0.0.0/0", "10.0.0.1", 10}, {"eth1", "0.0.0.0/0", "10.1.0.1", 10}},
       "", "10.0.0.1", 10, nullptr},
      {"on-link pays 100000", {{"eth0", "0.0.0.0/0", "", 0}, {"eth1", "0.0.0.0/0", "10.1.0.1", 50}},
       "", "10.1.0.1", 50, nullptr},
      {"on-link still cheaper: refused", {{"eth0", "0.0.0.0/0", "", 0}, {"eth1", "0.0.0.0/0", "10.1.0.1", 100001}},
       "", nullptr, 0, kOnLink},
      {"only on-link", {{"eth0", "0.0.0.0/0", "", 5}}, "", nullptr, 0, kOnLink},
      {"tunnel names in any case", {{"dravikssl", "0.0.0.0/0", "10.9.0.1", 0}, {"DRAVIKvpn", "0.0.0.0/0", "10.9.1.1", 1},
        {"eth0", "0.0.0.0/0", "10.0.0.1", 600}}, "", "10.0.0.1", 600, nullptr},
      {"excluded interface", {{"tun7", "0.0.0.0/0", "10.9.0.1", 0}, {"eth0", "0.0.0.0/0", "10.0.0.1", 600}},
       "tun7", "10.0.0.1", 600, nullptr},
      {"no candidate", {{"DravikSSL", "0.0.0.0/0", "10.9.0.1", 0}, {"eth0", "10.0.0.0/8", "10.0.0.1", 0}},
       "", nullptr, 0, kNone},
      {"empty table", {}, "", nullptr, 0, kNone},
      {"unreadable name counts as physical", {{"", "0.0.0.0/0", "10.7.0.1", 3}, {"eth0", "0.0.0.0/0", "10.0.0.1", 4}},
       "", "10.7.0.1", 3, nullptr},
      {"only /0 rows are default routes", {{"eth0", "0.0.0.0/1", "10.0.0.1", 0}, {"eth0", "0.0.0.0/0", "10.0.0.1", 9}},
       "", "10.0.0.1", 9, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    net_.links.clear();
    net_.routes.clear();
    // Without this, a refusal line logged by an earlier case would satisfy a later one.
    logs_.clear();
    uint64_t excluded = 0;
    for (const Row& r : c.rows) {
      uint32_t idx = 0;
      if (*r.link) {
        platform::net::Link l;
        // A link named by two rows, as eth0 is in the last case, is added once and its index used
        // again.
        idx = net_.ByName(r.link, &l).ok() ? l.index : net_.AddLink(r.link);
      } else {
        idx = 900;  // no link with this index
      }
      // The std::string on one side makes this compare the text and not the two pointers. When no
      // link is named, excluded stays 0 and shuts nothing out.
      if (*c.excluded && c.excluded == std::string(r.link)) excluded = idx;
      net_.PutRoute(idx, r.prefix, r.gateway, r.metric);
    }
    PhysicalDefaultSnapshot s;
    s.valid = true;  // cleared by the call
    bool ok = guard_->Snapshot(excluded, &s);
    EXPECT_EQ(c.chosen_gw != nullptr, ok);
    if (c.chosen_gw) {
      EXPECT_TRUE(s.valid);
      EXPECT_EQ(c.chosen_gw, s.gateway_text);
      EXPECT_EQ(Ip(c.chosen_gw), s.gateway);
      EXPECT_EQ(c.chosen_metric, s.metric) << "unpenalised metric";
      // The LUID is simply the interface index here; the snapshot file's reader refuses a line
      // where the two differ.
      EXPECT_EQ(s.luid, s.if_index);
      EXPECT_TRUE(Logged("PhysicalDefault Snapshot gw=" + s.gateway_text + " ifIndex=" +
                         std::to_string(s.if_index) + " luid=" + std::to_string(s.luid) +
                         " metric=" + std::to_string(s.metric)));
    } else {
      EXPECT_FALSE(s.valid);
      EXPECT_EQ(0u, s.gateway);
      EXPECT_TRUE(Logged(c.refusal_log));
    }
  }
}

TEST_F(GuardTest, UnreadableTableRefuses) {
  Uplink();
  // EACCES comes out in the log as code 5.
  net_.fail_route_list = EACCES;
  PhysicalDefaultSnapshot s;
  EXPECT_FALSE(guard_->Snapshot(0, &s));
  EXPECT_TRUE(Logged("PhysicalDefault Snapshot RTM_GETROUTE failed 5"));
  EXPECT_FALSE(guard_->HasPhysicalDefault());
  // A null output is accepted on this failing path.
  EXPECT_FALSE(guard_->Snapshot(0, nullptr));
}

TEST_F(GuardTest, EnsureSnapshotTakesPersistsOrRefuses) {
  uint32_t eth = Uplink();
  uint32_t tun = net_.AddLink("DravikVPN");
  PhysicalDefaultSnapshot rec;
  std::string err;
  ASSERT_TRUE(guard_->EnsureSnapshot(tun, &rec, &err));
  EXPECT_TRUE(rec.usable());
  EXPECT_EQ(eth, rec.if_index);
  EXPECT_EQ("1 " + std::to_string(eth) + " " + std::to_string(eth) + " 16885952 25 192.168.1.1\n",
            ReadSnap());
  EXPECT_TRUE(Logged("PhysicalDefault Persist gw=192.168.1.1"));

  // A usable record stands: the table is not read again, even with the route gone.
  net_.routes.clear();
  // The file is removed so that its return shows the standing record being saved again, even
  // though the table is not read.
  std::remove(SnapPath().c_str());
  const int lists = net_.route_list_calls;
  ASSERT_TRUE(guard_->EnsureSnapshot(tun, &rec, &err));
  EXPECT_EQ(lists, net_.route_list_calls);
  EXPECT_TRUE(SnapExists());

  // No physical default: refused, the caller's record untouched.
  PhysicalDefaultSnapshot empty;
  // A marker value: if the refused call cleared or half filled the record, 77 would be gone.
  empty.metric = 77;
  EXPECT_FALSE(guard_->EnsureSnapshot(tun, &empty, &err));
  EXPECT_EQ("no physical default gateway; refusing VPN 0.0.0.0/0 (would blackhole)", err);
  EXPECT_EQ(77u, empty.metric);
  // The escaped bytes are a dash in UTF-8, so the match does not hang on the encoding of the
  // source.
  EXPECT_TRUE(Logged("PhysicalDefault EnsureSnapshot BEFORE /0 FAILED \xE2\x80\x94 refuse"));
}

TEST_F(GuardTest, EnsureSnapshotExcludesTheTunnelsOwnInterface) {
  uint32_t own = net_.AddLink("wg-client");
  // With a gateway and metric 0 this route would win the choice, and its name is none of the
  // tunnel names in ChoiceTable. Only the index passed to EnsureSnapshot keeps it out, which
  // leaves no candidate and so no file.
  net_.PutRoute(own, "0.0.0.0/0", "10.9.0.1", 0);
  PhysicalDefaultSnapshot rec;
  EXPECT_FALSE(guard_->EnsureSnapshot(own, &rec, nullptr));
  EXPECT_FALSE(SnapExists());
}

}  // namespace
