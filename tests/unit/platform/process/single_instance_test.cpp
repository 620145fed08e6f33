/*
 * Exercises the lock that lets one instance run at a time, with real files in a fresh temporary
 * folder for each fixture test. Several SingleInstanceLock objects in the one test process play
 * the competing instances, so no child process is needed. The tests go from taking and releasing
 * the lock, through replacing unsuitable lock files and refusing unsuitable folders, to
 * AcquireSingleInstance, which repeats TryAcquire only for a relaunched start. Its sleep is
 * swapped for a counter, so the waiting costs no real time.
 */
#include "platform/process/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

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
    // Only named here, not created: TryAcquire has to make it, and tests that need it earlier call
    // mkdir themselves.
    folder_ = root_ + "/locks";
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
  std::string folder_;
};

TEST(LockFileNameTest, DropsTheNamespacePrefix) {
  EXPECT_EQ(platform::process::LockFileName(platform::process::kSingleInstanceMutexName),
            "Tobrelquin.SingleInstance.Mutex.v1.lock");
  // The slash becomes an underscore, so the name stays a single entry inside the lock folder.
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
  // A repeated Close must do no harm.
  first.Close();
  EXPECT_EQ(second.TryAcquire(), Attempt::kOwned);
  EXPECT_TRUE(fs::exists(second.path()));
}

TEST_F(SingleInstanceTest, ProbesAnotherHolderWithoutTakingTheLock) {
  // The folder does not exist yet, and the probe must answer that nobody holds the lock.
  EXPECT_FALSE(platform::process::LockHeldByAnotherProcess(folder_));
  SingleInstanceLock holder(folder_);
  ASSERT_EQ(holder.TryAcquire(), Attempt::kOwned);
  EXPECT_TRUE(platform::process::LockHeldByAnotherProcess(folder_));
  holder.Close();
  EXPECT_FALSE(platform::process::LockHeldByAnotherProcess(folder_));
  SingleInstanceLock next(folder_);
  EXPECT_EQ(next.TryAcquire(), Attempt::kOwned);
}

// Whatever is at the lock's name that is not this user's own 0600 file (the 0644 file earlier
// versions left, perhaps held by another account, or a link) is replaced by a fresh file, and
// what others hold on the old one does not count. The old file itself is left untouched.
TEST_F(SingleInstanceTest, ALockFileNotOwnAndPrivateIsReplaced) {
  ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
  const std::string path = SingleInstanceLock(folder_).path();
  const std::string elsewhere = root_ + "/elsewhere";
  const struct {
    const char* name;
    // Returns void because a failing ASSERT leaves the enclosing function with a plain return;
    // that ends only the lambda, not the test.
    std::function<void()> make;
  } cases[] = {
      {"0644, held shared",
       [&] { ASSERT_EQ(close(open(path.c_str(), O_CREAT | O_WRONLY, 0644)), 0); }},
      {"0600 of another user",
       [&] {
         ASSERT_EQ(close(open(path.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
         // Only root can give a file away. Other users make it unsuitable by its mode, 0640,
         // instead.
         if (geteuid() == 0) ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
         else ASSERT_EQ(chmod(path.c_str(), 0640), 0);
       }},
      {"0600 with a second name", [&] {
         ASSERT_EQ(close(open(elsewhere.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
         ASSERT_EQ(link(elsewhere.c_str(), path.c_str()), 0);
       }},
      {"a link", [&] {
         ASSERT_EQ(close(open(elsewhere.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
         ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a link itself, not its target, and is content when nothing is there, as in the first
    // round.
    fs::remove(path);
    fs::remove(elsewhere);
    c.make();
    struct stat before {};
    // Follows a link, as the open below does, so both describe the same old file.
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    // Another account's hold on the old file, as any account could take on a 0644 one.
    const int held = open(path.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    // A shared lock would block an exclusive one on the same file, so owning the lock below proves
    // that another file was locked.
    ASSERT_EQ(flock(held, LOCK_SH | LOCK_NB), 0);

    SingleInstanceLock lock(folder_);
    ASSERT_EQ(lock.TryAcquire(), Attempt::kOwned) << lock.lastErrno();
    struct stat now {};
    ASSERT_EQ(lstat(path.c_str(), &now), 0);
    EXPECT_TRUE(S_ISREG(now.st_mode));
    EXPECT_EQ(now.st_mode & 07777, 0600u);
    EXPECT_EQ(now.st_uid, geteuid());
    EXPECT_EQ(now.st_nlink, 1u);
    // The descriptor still open on the old file keeps its inode in use, so the fresh file cannot
    // be given the same number by chance.
    EXPECT_NE(now.st_ino, before.st_ino);
    EXPECT_EQ(SingleInstanceLock(folder_).TryAcquire(), Attempt::kAlreadyExists);
    struct stat old {};
    ASSERT_EQ(fstat(held, &old), 0);
    EXPECT_EQ(old.st_mode & 07777, before.st_mode & 07777);
    close(held);
    // The fresh file is kept as it is by the next start.
    lock.Close();
    SingleInstanceLock next(folder_);
    ASSERT_EQ(next.TryAcquire(), Attempt::kOwned);
    struct stat again {};
    ASSERT_EQ(lstat(path.c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, now.st_ino);
  }
  for (const auto& entry : fs::directory_iterator(folder_)) {
    EXPECT_EQ(entry.path().string(), path);  // no temporary file left behind
  }
}

TEST_F(SingleInstanceTest, RefusesFoldersOthersCouldTamperWith) {
  const std::string writable = root_ + "/writable";
  ASSERT_EQ(mkdir(writable.c_str(), 0777), 0);
  // The umask trims the mode given to mkdir (0777 under 022 becomes 0755), so the write bits are
  // set again here.
  ASSERT_EQ(chmod(writable.c_str(), 0777), 0);
  const std::string link = root_ + "/link";
  ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
  ASSERT_EQ(symlink(folder_.c_str(), link.c_str()), 0);
  const std::string file = root_ + "/file";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // The link leads to a 0700 folder that would do by itself, so it is refused for being a link.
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
  // 59 sleeps of 500 ms are 29.5 s of waiting before giving up. In the last case the holder closes
  // during the fifth sleep and the next attempt succeeds, so the count stays at 5.
  const Case cases[] = {
      {false, -1, false, 0},
      {false, 0, false, 0},
      {true, -1, false, 59},
      {true, 5, true, 5},
  };
  for (const Case& c : cases) {
    // Where the holder never closes, its destructor frees the lock at the end of the round;
    // otherwise the next holder could not take it.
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
  // An empty folder name makes TryAcquire answer kFailed, which waiting cannot cure, so even a
  // relaunched start gives up without a sleep.
  SingleInstanceLock lock(std::string{});
  int sleeps = 0;
  AcquireRetry retry;
  retry.sleep = [&](std::chrono::milliseconds) { ++sleeps; };
  EXPECT_FALSE(AcquireSingleInstance(lock, true, retry));
  EXPECT_EQ(sleeps, 0);
}

}  // namespace
