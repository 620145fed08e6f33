#include "host/installed_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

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
    EXPECT_EQ(!host::UntrustedReason(st).has_value(), c.trusted)
        << "uid " << c.uid << " mode " << std::oct << c.mode;
  }
}

class InstalledTreeFs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own the tree";
    char tmpl[] = "/tmp/tbq_tree_XXXXXX";
    root_ = mkdtemp(tmpl);
    chmod(root_.c_str(), 0755);
    data_ = root_ + "/data";
    std::filesystem::create_directories(data_ + "/assets/brand");
    std::ofstream(data_ + "/app.so") << "x";
    std::ofstream(data_ + "/assets/brand/logo.png") << "x";
    for (const auto& p : {data_, data_ + "/assets", data_ + "/assets/brand"}) chmod(p.c_str(), 0755);
    for (const auto& p : {data_ + "/app.so", data_ + "/assets/brand/logo.png"}) chmod(p.c_str(), 0644);
  }
  void TearDown() override {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  std::string root_, data_;
};

TEST_F(InstalledTreeFs, RootOnlyTreePassesAndEachWeakSpotIsNamed) {
  EXPECT_FALSE(host::CheckInstalledTree(data_).has_value());
  const std::string weak[] = {root_, data_, data_ + "/app.so", data_ + "/assets",
                              data_ + "/assets/brand/logo.png"};
  for (const auto& p : weak) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    chmod(p.c_str(), (st.st_mode & 07777) | S_IWOTH);
    auto why = host::CheckInstalledTree(data_);
    ASSERT_TRUE(why.has_value()) << p;
    EXPECT_NE(why->find(p + ":"), std::string::npos) << *why;
    chmod(p.c_str(), st.st_mode & 07777);
    ASSERT_EQ(chown(p.c_str(), 65534, 0), 0);
    EXPECT_TRUE(host::CheckInstalledTree(data_).has_value()) << p;
    ASSERT_EQ(chown(p.c_str(), 0, 0), 0);
  }
  EXPECT_FALSE(host::CheckInstalledTree(data_).has_value());
  std::filesystem::remove(data_ + "/app.so");
  EXPECT_TRUE(host::CheckInstalledTree(data_).has_value());
}

}  // namespace
