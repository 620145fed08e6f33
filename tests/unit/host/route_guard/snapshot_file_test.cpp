// The snapshot file: its line byte for byte, strict reading, safe writing.
#include <sys/stat.h>

#include "guard_fixture.h"

namespace {

// Pins down the snapshot file, from its single line of text to the file on disk. The SnapshotLine
// tests call the static format and parse functions and need neither network nor folder; the
// GuardTest ones go through Persist, LoadSnapshot and DeleteSnapshotFile. A line holds flag, LUID,
// interface index, gateway number, metric and gateway text, parted by single spaces. Rec sets LUID
// and index alike because the reader refuses a line where they differ.
PhysicalDefaultSnapshot Rec(uint32_t idx, const char* gw, uint32_t metric, const char* text) {
  PhysicalDefaultSnapshot r;
  r.valid = true;
  r.luid = idx;
  r.if_index = idx;
  platform::net::ParseIpv4(gw, &r.gateway);
  r.metric = metric;
  r.gateway_text = text;
  return r;
}

TEST(SnapshotLine, Format) {
  struct Case {
    PhysicalDefaultSnapshot rec;
    const char* line;
  };
  const Case cases[] = {
      {Rec(2, "192.168.1.1", 25, "192.168.1.1"), "1 2 2 16885952 25 192.168.1.1\n"},
      {Rec(7, "10.0.0.1", 0, "10.0.0.1"), "1 7 7 16777226 0 10.0.0.1\n"},
      {Rec(4294967295u, "255.255.255.254", 4294967295u, "255.255.255.254"),
       "1 4294967295 4294967295 4278190079 4294967295 255.255.255.254\n"},
      {Rec(3, "192.168.1.1", 25, ""), "1 3 3 16885952 25 \n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.line, PhysicalDefault::FormatSnapshotLine(c.rec));
    PhysicalDefaultSnapshot back;
    EXPECT_TRUE(PhysicalDefault::ParseSnapshotLine(c.line, &back)) << c.line;
    EXPECT_EQ(c.rec.gateway, back.gateway);
    EXPECT_EQ(c.rec.gateway_text, back.gateway_text);
    EXPECT_EQ(c.rec.metric, back.metric);
  }
}

TEST(SnapshotLine, Reading) {
  // result is what the call returns and valid is the flag left in the record. They part company
  // for gateway 0, where the line is well formed but the call returns false.
  struct Case {
    const char* line;
    bool result;
    bool valid;
    const char* text;
  };
  const Case cases[] = {
      {"1 2 2 16885952 25 192.168.1.1\n", true, true, "192.168.1.1"},
      {"1 2 2 16885952 25", true, true, ""},           // five numbers, no text
      {"1 2 2 16885952 25 ", true, true, ""},
      {"1 2 2 0 25 0.0.0.0", false, true, "0.0.0.0"},  // gateway 0: valid but not restorable
      {"0 2 2 16885952 25 192.168.1.1", false, false, ""},
      {"1 2 2 16885952", false, false, ""},
      {"", false, false, ""},
      {"1 2 2 abc 25 x", false, false, ""},
      {"-1 2 2 16885952 25 x", false, false, ""},
      {"1  2 2 16885952 25 x", false, false, ""},
      {"1 2 2 4294967296 25 x", false, false, ""},      // beyond 32 bits
      {"1 2 2 16885952 25 a b", false, false, ""},
      {"1 2 3 16885952 25 x", false, false, ""},        // LUID is the index here
      {"1 2 2 16885952 25 0123456789012345678901234567890123456789012345678901234567890123",
       false, false, ""},                                // text over 63 characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    PhysicalDefaultSnapshot r;
    // A leftover value, so that a refused line can be seen to clear the record.
    r.metric = 99;
    EXPECT_EQ(c.result, PhysicalDefault::ParseSnapshotLine(c.line, &r));
    EXPECT_EQ(c.valid, r.valid);
    EXPECT_EQ(c.text, r.gateway_text);
    if (!c.valid) {
      EXPECT_EQ(0u, r.metric) << "cleared";
    }
  }
}

TEST_F(GuardTest, PersistLoadDelete) {
  PhysicalDefaultSnapshot r = Rec(2, "192.168.1.1", 25, "192.168.1.1");
  guard_->Persist(r);
  EXPECT_EQ("1 2 2 16885952 25 192.168.1.1\n", ReadSnap());
  EXPECT_EQ(dir_ + "/physical_default_route.snap", guard_->SnapshotPath());
  PhysicalDefaultSnapshot back;
  EXPECT_TRUE(guard_->LoadSnapshot(&back));
  EXPECT_EQ(r.gateway, back.gateway);
  guard_->DeleteSnapshotFile();
  EXPECT_FALSE(SnapExists());
  // back still holds the record from the good load above, so this also shows that a failed load
  // resets it.
  EXPECT_FALSE(guard_->LoadSnapshot(&back));
  EXPECT_FALSE(back.valid);
  // An invalid record writes nothing.
  guard_->Persist(PhysicalDefaultSnapshot{});
  EXPECT_FALSE(SnapExists());
}

TEST_F(GuardTest, PersistReplacesALinkInsteadOfFollowingIt) {
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "keep\n";
  // The link stands where the snapshot belongs: reading has to refuse it, and writing has to put a
  // regular file in its place.
  ASSERT_EQ(0, symlink(victim.c_str(), SnapPath().c_str()));
  PhysicalDefaultSnapshot back;
  EXPECT_FALSE(guard_->LoadSnapshot(&back)) << "a link is not read";
  guard_->Persist(Rec(2, "192.168.1.1", 25, "192.168.1.1"));
  std::ifstream v(victim);
  std::string line;
  std::getline(v, line);
  EXPECT_EQ("keep", line);
  struct stat st;
  // lstat looks at the name itself; stat would follow a link and report its target as a regular
  // file.
  ASSERT_EQ(0, lstat(SnapPath().c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ("1 2 2 16885952 25 192.168.1.1\n", ReadSnap());
}

TEST_F(GuardTest, UnwritableFolderIsLoggedAndTheRecordCarriesOn) {
  Uplink();
  PhysicalDefault::Deps deps = guard_->deps();
  // This folder is never created, so the save cannot open its file. EnsureSnapshot succeeds all
  // the same, with the usable record in memory.
  deps.debug_log_path = [this] { return dir_ + "/missing/vpn_debug.log"; };
  Use(deps);
  PhysicalDefaultSnapshot rec;
  EXPECT_TRUE(guard_->EnsureSnapshot(0, &rec, nullptr));
  EXPECT_TRUE(rec.usable());
  EXPECT_TRUE(Logged("PhysicalDefault Persist open failed"));
}

TEST_F(GuardTest, PathWithoutAFolderIsTheBareName) {
  PhysicalDefault::Deps deps = guard_->deps();
  deps.debug_log_path = [] { return std::string("vpn_debug.log"); };
  Use(deps);
  EXPECT_EQ("physical_default_route.snap", guard_->SnapshotPath());
  // A backslash ends the folder part as well, and the snapshot name then replaces what follows it.
  deps.debug_log_path = [] { return std::string("C:\\app\\vpn_debug.log"); };
  Use(deps);
  EXPECT_EQ("C:\\app\\physical_default_route.snap", guard_->SnapshotPath());
}

}  // namespace
