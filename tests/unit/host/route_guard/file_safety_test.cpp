// The files the elevated host writes or trusts beside its executable: a link planted at any of
// their names (or their temporary names) is never followed, and a file placed there by
// someone else is never believed.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "guard_fixture.h"
#include "host/debug_log.h"
#include "host/self_test/self_test.h"
#include "host/routing/gateway_route_record.h"
#include "platform/dns/resolv_conf_dns.h"

namespace {

class FileSafetyTest : public GuardTest {
 protected:
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(P(name), std::ios::binary | std::ios::trunc) << text;
  }
  std::string Read(const std::string& name) const { return ReadSnapLike(P(name)); }
  void Plant(const std::string& name) const {
    std::filesystem::remove(P(name));
    ASSERT_EQ(symlink(P("victim").c_str(), P(name).c_str()), 0) << name;
  }
  bool IsLink(const std::string& name) const {
    struct stat st;
    return lstat(P(name).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  PhysicalDefaultSnapshot Snapshot() const {
    PhysicalDefaultSnapshot s;
    s.valid = true;
    s.luid = s.if_index = 2;
    s.gateway = Ip("192.168.1.1");
    s.gateway_text = "192.168.1.1";
    s.metric = 25;
    return s;
  }
  platform::dns::ResolvConfDns Dns() const { return platform::dns::ResolvConfDns(dir_, P("resolv.conf")); }
};

// Every file the host writes: the link is replaced or refused, its target never written.
TEST_F(FileSafetyTest, APlantedLinkIsNeverWrittenThrough) {
  struct Case {
    const char* planted;
    std::function<void()> write;
  } cases[] = {
      {"vpn_debug.log", [&] { EXPECT_FALSE(AppendDebugLogLine(P("vpn_debug.log"), "line\r\n")); }},
      {"resolv.conf.tobrelquin-backup",
       [&] { Dns().SetAdapterDns("DravikVPN", {"10.0.0.53"}, nullptr); }},
      {"resolv.conf.tobrelquin-backup.tmp",
       [&] { Dns().SetAdapterDns("DravikVPN", {"10.0.0.53"}, nullptr); }},
      {"resolv.conf.tobrelquin-absent",
       [&] {
         std::filesystem::remove(P("resolv.conf"));
         Dns().SetAdapterDns("DravikVPN", {"10.0.0.53"}, nullptr);
       }},
      {"resolv.conf.tobrelquin-absent.tmp",
       [&] {
         std::filesystem::remove(P("resolv.conf"));
         Dns().SetAdapterDns("DravikVPN", {"10.0.0.53"}, nullptr);
       }},
      {"physical_default_route.snap", [&] { guard_->Persist(Snapshot()); }},
      {"physical_default_route.snap.tmp", [&] { guard_->Persist(Snapshot()); }},
      {"gateway_route.rec",
       [&] { record_->Record({"203.0.113.7/32", 2, "192.168.1.1"}, 1); }},
      {"gateway_route.rec.tmp",
       [&] { record_->Record({"203.0.113.7/32", 2, "192.168.1.1"}, 1); }},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    Write("victim", "victim\n");
    Write("resolv.conf", "nameserver 192.0.2.53\n");
    Plant(c.planted);
    c.write();
    EXPECT_EQ(Read("victim"), "victim\n") << c.planted;
  }
}

// Every file the host reads back: a link, or a file someone else owns or may write, is refused.
TEST_F(FileSafetyTest, APlantedLinkOrForeignFileIsNeverBelieved) {
  enum Kind { kLink, kForeignOwner, kWorldWritable };
  const std::string snapLine = PhysicalDefault::FormatSnapshotLine(Snapshot());
  struct Case {
    const char* name;
    std::string content;
    std::function<bool()> believed;  // true when the host acted on the file
  } cases[] = {
      {"physical_default_route.snap", snapLine,
       [&] {
         PhysicalDefaultSnapshot s;
         return guard_->LoadSnapshot(&s);
       }},
      {"resolv.conf.tobrelquin-backup", "nameserver 6.6.6.6\n",
       [&] {
         Dns().ClearAdapterDns("DravikVPN", nullptr);
         return Read("resolv.conf").find("6.6.6.6") != std::string::npos;
       }},
      {"gateway_route.rec", "203.0.113.7/32 2 192.168.1.1 1\n",
       [&] {
         net_.routes.clear();
         net_.PutRoute(2, "203.0.113.7/32", "192.168.1.1", 1);
         record_->ClearOrphan();
         return net_.routes.empty();
       }},
      {"autotest_connect.json", "{\"server\":\"x\"}", [&] {
         return !ReadWholeFile(P("autotest_connect.json")).empty();
       }},
  };
  net_.AddLink("eth0", 2);
  for (Kind kind : {kLink, kForeignOwner, kWorldWritable}) {
    if (kind != kLink && geteuid() != 0) continue;  // ownership only counts for root
    for (const Case& c : cases) {
      std::filesystem::remove_all(dir_);
      std::filesystem::create_directories(dir_);
      // resolv.conf as our own change left it, so a restore would read the backup.
      Write("resolv.conf", "nameserver 192.0.2.53\n");
      ASSERT_TRUE(Dns().SetAdapterDns("DravikVPN", {"10.0.0.53"}, nullptr));
      std::filesystem::remove(P(c.name));
      if (kind == kLink) {
        Write("victim", c.content);
        Plant(c.name);
      } else {
        Write(c.name, c.content);
        chmod(P(c.name).c_str(), kind == kWorldWritable ? 0666 : 0600);
        if (kind == kForeignOwner) {
          ASSERT_EQ(chown(P(c.name).c_str(), 65534, 65534), 0);
        }
      }
      EXPECT_FALSE(c.believed()) << c.name << " kind " << kind;
    }
  }
}

}  // namespace
