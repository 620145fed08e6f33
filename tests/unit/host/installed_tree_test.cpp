/*
 * Checks which owners, modes and links make the host refuse an installed tree or the web launcher.
 * Two table tests pass hand-filled stat records to the rules for a single entry, without touching
 * the disk. The fixture then builds a real tree under /tmp, and its tests spoil one thing at a
 * time, expect the refusal to name the path and the reason, and undo the damage before the next
 * step. That undoing matters, because a leftover fault would be the one reported. The fixture's
 * tests need root, since they give files to another account.
 */
#include "host/installed_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

namespace {

// An entry passes when uid 0 owns it and neither group nor others may write: 0775 fails on the
// group bit 020, 0757 on the others bit 002. The sticky bit does not help inside the tree, so
// 01777 fails here although it passes for a folder above. Owner 1000 fails even with mode 0600.
TEST(InstalledTree, OwnerAndModeTable) {
  struct Case {
    uid_t uid;
    mode_t mode;
    bool trusted;
  } cases[] = {
      {0, S_IFDIR | 0755, true},  {0, S_IFREG | 0644, true},  {0, S_IFREG | 0555, true},
      {0, S_IFDIR | 0775, false}, {0, S_IFDIR | 0757, false}, {0, S_IFREG | 0664, false},
      {0, S_IFDIR | 01777, false}, {1000, S_IFDIR | 0755, false}, {1000, S_IFREG | 0600, false},
  };
  for (const auto& c : cases) {
    struct stat st {};
    st.st_uid = c.uid;
    st.st_mode = c.mode;
    // A single link, so that the hard link rule does not decide these cases.
    st.st_nlink = 1;
    EXPECT_EQ(!host::UntrustedReason(st).has_value(), c.trusted)
        << "uid " << c.uid << " mode " << std::oct << c.mode;
  }
  // A second name of a file may lie in a folder someone else can write.
  struct stat linked {};
  // The owner stays 0 from the zeroed struct and the mode is a good one, which leaves the link
  // count of 2 as the sole reason.
  linked.st_mode = S_IFREG | 0644;
  linked.st_nlink = 2;
  EXPECT_EQ(host::UntrustedReason(linked), "has another hard link");
}

// Above the tree a sticky folder is fine (others cannot rename what is not theirs there), a
// group-writable one is not, whatever its group.
TEST(InstalledTree, AncestorTable) {
  // 01775 passes because of its sticky bit; 02775 has the setgid bit instead, which gives no such
  // protection. Sticky does not excuse a wrong owner, as 1000 with 01777 shows, and a regular file
  // is refused as an ancestor even with mode 0755.
  struct Case {
    uid_t uid;
    mode_t mode;
    bool trusted;
  } cases[] = {
      {0, S_IFDIR | 0755, true},     {0, S_IFDIR | 01777, true},  {0, S_IFDIR | 01775, true},
      {0, S_IFDIR | 02775, false},   {0, S_IFDIR | 0775, false},  {0, S_IFDIR | 0757, false},
      {1000, S_IFDIR | 0755, false}, {1000, S_IFDIR | 01777, false}, {0, S_IFREG | 0755, false},
  };
  for (const auto& c : cases) {
    struct stat st {};
    st.st_uid = c.uid;
    st.st_mode = c.mode;
    EXPECT_EQ(!host::UntrustedAncestorReason(st).has_value(), c.trusted)
        << "uid " << c.uid << " mode " << std::oct << c.mode;
  }
}

// Layout: top_ is the scratch folder, root_ is top_/lib and data_ is root_/data, the tree under
// check. root_ and top_ therefore act as the folders above it.
class InstalledTreeFs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own the tree";
    // Installed one folder below the scratch folder, which lies in the sticky /tmp.
    char tmpl[] = "/tmp/tbq_tree_XXXXXX";
    // mkdtemp writes the final name into tmpl, which is why that is an array and not a pointer to
    // a literal. The folder starts with mode 0700.
    top_ = mkdtemp(tmpl);
    chmod(top_.c_str(), 0755);
    root_ = top_ + "/lib";
    std::filesystem::create_directories(root_);
    // Set explicitly because the umask shapes the mode of new folders: with umask 002 it would be
    // 0775, and the check would refuse the tree before anything was spoiled.
    chmod(root_.c_str(), 0755);
    data_ = root_ + "/data";
    std::filesystem::create_directories(data_ + "/assets/brand");
    std::ofstream(data_ + "/app.so") << "x";
    std::ofstream(data_ + "/assets/brand/logo.png") << "x";
    for (const auto& p : {data_, data_ + "/assets", data_ + "/assets/brand"}) chmod(p.c_str(), 0755);
    for (const auto& p : {data_ + "/app.so", data_ + "/assets/brand/logo.png"}) chmod(p.c_str(), 0644);
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when top_ is still empty.
    if (!top_.empty()) std::filesystem::remove_all(top_);
  }
  std::string top_, root_, data_;
};

TEST_F(InstalledTreeFs, RootOnlyTreePassesAndEachWeakSpotIsNamed) {
  EXPECT_FALSE(host::CheckInstalledTree(data_).has_value());
  const std::string weak[] = {root_, data_, data_ + "/app.so", data_ + "/assets",
                              data_ + "/assets/brand/logo.png"};
  for (const auto& p : weak) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // The mask 07777 drops the file type from st_mode. Adding S_IWOTH turns 0755 into 0757 and
    // 0644 into 0646.
    chmod(p.c_str(), (st.st_mode & 07777) | S_IWOTH);
    auto why = host::CheckInstalledTree(data_);
    ASSERT_TRUE(why.has_value()) << p;
    // The colon ends the path, so a complaint about data/app.so is not taken for one about data.
    EXPECT_NE(why->find(p + ":"), std::string::npos) << *why;
    chmod(p.c_str(), st.st_mode & 07777);
    // The mode is already restored, so the foreign owner is the only fault left. 65534 stands for
    // any account other than root.
    ASSERT_EQ(chown(p.c_str(), 65534, 0), 0);
    EXPECT_TRUE(host::CheckInstalledTree(data_).has_value()) << p;
    ASSERT_EQ(chown(p.c_str(), 0, 0), 0);
  }
  EXPECT_FALSE(host::CheckInstalledTree(data_).has_value());
  std::filesystem::remove(data_ + "/app.so");
  // A missing app.so is refused as well, though everything left in the tree has the right owner
  // and mode.
  EXPECT_TRUE(host::CheckInstalledTree(data_).has_value());
}

// Links and the folders above: a symbolic link in the tree, a second hard link of a file and a
// folder above that others may write are refused; root's sticky /tmp above is not.
TEST_F(InstalledTreeFs, LinksAndWritableFoldersAboveAreRefused) {
  namespace fs = std::filesystem;
  ASSERT_FALSE(host::CheckInstalledTree(data_).has_value());

  // The target is a good file within the same tree, so it is the link itself that is refused.
  fs::create_symlink(data_ + "/assets/brand/logo.png", data_ + "/assets/logo.png");
  EXPECT_EQ(host::CheckInstalledTree(data_), data_ + "/assets/logo.png: a symbolic link");
  fs::remove(data_ + "/assets/logo.png");

  // The second name lies outside data_; the check finds it through the link count of the file
  // inside. Removing it brings the count back to 1.
  fs::create_hard_link(data_ + "/app.so", top_ + "/app.so");
  EXPECT_EQ(host::CheckInstalledTree(data_), data_ + "/app.so: has another hard link");
  fs::remove(top_ + "/app.so");

  // Groups 50 and 0 are both refused, so the group's identity does not matter. The last row shows
  // that write access for everyone passes once the folder is sticky and root's.
  struct Ancestor {
    mode_t mode;
    gid_t group;
    bool refused;
  } ancestors[] = {{02775, 50, true}, {0775, 0, true}, {0757, 0, true}, {01777, 0, false}};
  for (const Ancestor& a : ancestors) {
    ASSERT_EQ(chown(top_.c_str(), 0, a.group), 0);
    ASSERT_EQ(chmod(top_.c_str(), a.mode), 0);
    const auto why = host::CheckInstalledTree(data_);
    EXPECT_EQ(why.has_value(), a.refused) << std::oct << a.mode << " " << why.value_or("");
    if (a.refused) {
      EXPECT_EQ(why, top_ + ": writable by group or others");
    }
  }
  ASSERT_EQ(chmod(top_.c_str(), 0755), 0);
  // The mode was put back to 0755 first, so the reason can only be the owner.
  ASSERT_EQ(chown(top_.c_str(), 65534, 0), 0);
  EXPECT_EQ(host::CheckInstalledTree(data_), top_ + ": not owned by root");
  ASSERT_EQ(chown(top_.c_str(), 0, 0), 0);
  EXPECT_FALSE(host::CheckInstalledTree(data_).has_value());
}

// Root runs the web launcher before it drops: it is refused wherever another account could
// change it, in a build tree as much as in an installed one.
TEST_F(InstalledTreeFs, TheWebLauncherIsCheckedLikeTheApp) {
  namespace fs = std::filesystem;
  const std::string launcher = root_ + "/" + host::kWebLauncherName;
  // Rebuilds a good launcher before each case. remove_all is needed because an earlier case may
  // have left a folder or a symbolic link there; it removes the link, not its target.
  const auto put = [&] {
    fs::remove_all(launcher);
    std::ofstream(launcher) << "x";
    chmod(launcher.c_str(), 0755);
  };
  const struct {
    const char* name;
    // Damages the fresh launcher or a folder above it; an empty `why` means the launcher must be
    // accepted.
    std::function<void()> spoil;
    std::string why;
  } cases[] = {
      {"root's own", [] {}, ""},
      {"missing", [&] { fs::remove(launcher); }, launcher + ": missing"},
      {"others may write it", [&] { chmod(launcher.c_str(), 0757); },
       launcher + ": writable by group or others"},
      {"another account's", [&] { ASSERT_EQ(chown(launcher.c_str(), 65534, 0), 0); },
       launcher + ": not owned by root"},
      {"a symbolic link", [&] {
         // The target keeps root as its owner and its mode 0755, so the link is the only thing
         // wrong.
         fs::rename(launcher, top_ + "/real");
         fs::create_symlink(top_ + "/real", launcher);
       }, launcher + ": a symbolic link"},
      {"a folder", [&] {
         fs::remove(launcher);
         fs::create_directory(launcher);
         chmod(launcher.c_str(), 0755);
       }, launcher + ": not a regular file"},
      {"its folder is another's", [&] { ASSERT_EQ(chown(root_.c_str(), 65534, 0), 0); },
       root_ + ": not owned by root"},
      {"a folder above others may write", [&] { chmod(top_.c_str(), 0777); },
       top_ + ": writable by group or others"},
  };
  for (const auto& c : cases) {
    put();
    c.spoil();
    EXPECT_EQ(host::CheckWebLauncher(root_).value_or(""), c.why) << c.name;
    // put() rebuilds just the launcher, so changes to the folders are undone here. Removing
    // top_/real does nothing in the cases that did not create it.
    ASSERT_EQ(chown(root_.c_str(), 0, 0), 0);
    chmod(top_.c_str(), 0755);
    fs::remove(top_ + "/real");
  }
}

}  // namespace
