#include "platform/process/single_instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;
using platform::process::AcquireRetry;
using platform::process::AcquireSingleInstance;
using platform::process::SingleInstanceLock;
using Attempt = SingleInstanceLock::Attempt;

namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tbq_lock_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    folder_ = root_ + "/locks";
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
  std::string folder_;
};

TEST(LockFileNameTest, DropsTheNamespacePrefix) {
  EXPECT_EQ(platform::process::LockFileName(platform::process::kSingleInstanceMutexName),
            "Tobrelquin.SingleInstance.Mutex.v1.lock");
  EXPECT_EQ(platform::process::LockFileName("a/b"), "a_b.lock");
}

TEST_F(SingleInstanceTest, SecondHolderIsRefusedUntilTheFirstCloses) {
  SingleInstanceLock first(folder_);
  SingleInstanceLock second(folder_);
  ASSERT_EQ(first.TryAcquire(), Attempt::kOwned);
  EXPECT_EQ(fs::status(folder_).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(second.TryAcquire(), Attempt::kAlreadyExists);
  EXPECT_FALSE(second.owned());
  first.Close();
  first.Close();
  EXPECT_EQ(second.TryAcquire(), Attempt::kOwned);
  EXPECT_TRUE(fs::exists(second.path()));
}

TEST_F(SingleInstanceTest, ProbesAnotherHolderWithoutTakingTheLock) {
  EXPECT_FALSE(platform::process::LockHeldByAnotherProcess(folder_));
  SingleInstanceLock holder(folder_);
  ASSERT_EQ(holder.TryAcquire(), Attempt::kOwned);
  EXPECT_TRUE(platform::process::LockHeldByAnotherProcess(folder_));
  holder.Close();
  EXPECT_FALSE(platform::process::LockHeldByAnotherProcess(folder_));
  SingleInstanceLock next(folder_);
  EXPECT_EQ(next.TryAcquire(), Attempt::kOwned);
}

TEST_F(SingleInstanceTest, RefusesFoldersOthersCouldTamperWith) {
  const std::string writable = root_ + "/writable";
  ASSERT_EQ(mkdir(writable.c_str(), 0777), 0);
  ASSERT_EQ(chmod(writable.c_str(), 0777), 0);
  const std::string link = root_ + "/link";
  ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
  ASSERT_EQ(symlink(folder_.c_str(), link.c_str()), 0);
  const std::string file = root_ + "/file";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  for (const std::string& bad : {writable, link, file, std::string()}) {
    SingleInstanceLock lock(bad);
    EXPECT_EQ(lock.TryAcquire(), Attempt::kFailed) << bad;
    EXPECT_NE(lock.lastErrno(), 0) << bad;
  }
}

TEST_F(SingleInstanceTest, RetriesOnlyWhenRelaunched) {
  struct Case {
    bool relaunched;
    int releaseAfterSleeps;  // -1: the holder never lets go
    bool acquired;
    int sleeps;
  };
  const Case cases[] = {
      {false, -1, false, 0},
      {false, 0, false, 0},
      {true, -1, false, 59},
      {true, 5, true, 5},
  };
  for (const Case& c : cases) {
    SingleInstanceLock holder(folder_);
    ASSERT_EQ(holder.TryAcquire(), Attempt::kOwned);
    SingleInstanceLock lock(folder_);
    int sleeps = 0;
    AcquireRetry retry;
    retry.sleep = [&](std::chrono::milliseconds interval) {
      EXPECT_EQ(interval, std::chrono::milliseconds(500));
      if (++sleeps == c.releaseAfterSleeps) holder.Close();
    };
    EXPECT_EQ(AcquireSingleInstance(lock, c.relaunched, retry), c.acquired)
        << c.relaunched << " " << c.releaseAfterSleeps;
    EXPECT_EQ(sleeps, c.sleeps) << c.relaunched << " " << c.releaseAfterSleeps;
  }
}

TEST_F(SingleInstanceTest, AFailedAttemptEndsTheRetries) {
  SingleInstanceLock lock(std::string{});
  int sleeps = 0;
  AcquireRetry retry;
  retry.sleep = [&](std::chrono::milliseconds) { ++sleeps; };
  EXPECT_FALSE(AcquireSingleInstance(lock, true, retry));
  EXPECT_EQ(sleeps, 0);
}

}  // namespace
