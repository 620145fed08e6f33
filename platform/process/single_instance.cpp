#include "platform/process/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace platform::process {
namespace {

constexpr const char* kRootFolder = kElevatedLockFolder;

// The folder must not let anyone else replace or pre-create the lock file.
bool FolderIsSafe(const std::string& folder, int* err) {
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  const bool ownerOk = st.st_uid == 0 || st.st_uid == geteuid();
  if (!S_ISDIR(st.st_mode) || !ownerOk || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    *err = EPERM;
    return false;
  }
  return true;
}

bool EnsureFolder(const std::string& folder, mode_t mode, int* err) {
  if (mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
    *err = errno;
    return false;
  }
  return FolderIsSafe(folder, err);
}

bool IsOwnLockFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0600 &&
         st.st_nlink == 1;
}

// This user's own 0600 file at `path`, open. Another file there (one that any account could open
// and hold a shared lock on, as earlier versions left) is replaced by a fresh one renamed over
// it: a lock binds the inode, not the name, so what others hold on the old one no longer counts.
int OpenOwnLockFile(const std::string& path, int* err) {
  struct stat st {};
  const bool found = lstat(path.c_str(), &st) == 0;
  if (!found && errno != ENOENT) {
    *err = errno;
    return -1;
  }
  if (found && IsOwnLockFile(st)) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) *err = errno;
    return fd;
  }
  if (!found) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      *err = errno;
      return -1;
    }
    if (fchmod(fd, 0600) != 0) {
      *err = errno;
      close(fd);
      return -1;
    }
    return fd;
  }
  std::string temp = path + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  if (fchmod(fd, 0600) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
    *err = errno;
    unlink(temp.c_str());
    close(fd);
    return -1;
  }
  return fd;
}

// Whether `fd` is still the file at `path` (a concurrent replacement may have renamed another
// over it after it was opened).
bool StillAtPath(int fd, const std::string& path) {
  struct stat opened {}, named {};
  return fstat(fd, &opened) == 0 && lstat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

std::string LockFileName(std::string_view mutexName) {
  const auto slash = mutexName.rfind('\\');
  if (slash != std::string_view::npos) mutexName.remove_prefix(slash + 1);
  std::string name;
  for (char c : mutexName) name.push_back(c == '/' ? '_' : c);
  return name + ".lock";
}

std::string DefaultLockFolder() {
  if (geteuid() == 0) return kRootFolder;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    return runtime;
  }
  return "/tmp/tobrelquin-" + std::to_string(geteuid());
}

SingleInstanceLock::SingleInstanceLock(std::string folder, std::string_view mutexName)
    : folder_(std::move(folder)), path_(folder_ + "/" + LockFileName(mutexName)) {}

SingleInstanceLock::~SingleInstanceLock() { Close(); }

SingleInstanceLock::Attempt SingleInstanceLock::TryAcquire() {
  if (fd_ >= 0) return Attempt::kOwned;
  lastErrno_ = 0;
  if (folder_.empty()) {
    lastErrno_ = ENOENT;
    return Attempt::kFailed;
  }
  const mode_t mode = folder_ == kRootFolder ? 0755 : 0700;
  if (!EnsureFolder(folder_, mode, &lastErrno_)) return Attempt::kFailed;
  // A few rounds: two starts that replace the file at once leave one of them with the loser.
  for (int round = 0; round < 4; ++round) {
    const int fd = OpenOwnLockFile(path_, &lastErrno_);
    if (fd < 0) {
      if (lastErrno_ == EEXIST || lastErrno_ == ENOENT) continue;
      return Attempt::kFailed;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      close(fd);
      if (e == EWOULDBLOCK) return Attempt::kAlreadyExists;
      lastErrno_ = e;
      return Attempt::kFailed;
    }
    if (!StillAtPath(fd, path_)) {
      close(fd);
      continue;
    }
    fd_ = fd;
    lastErrno_ = 0;
    return Attempt::kOwned;
  }
  if (lastErrno_ == 0) lastErrno_ = EAGAIN;
  return Attempt::kFailed;
}

void SingleInstanceLock::Close() {
  // The file stays: unlinking it would let a newcomer lock a fresh file while an older process
  // still holds the unlinked one.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool LockHeldByAnotherProcess(const std::string& folder, std::string_view mutexName) {
  const std::string path = folder + "/" + LockFileName(mutexName);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

bool AcquireSingleInstance(SingleInstanceLock& lock, bool relaunched, const AcquireRetry& retry) {
  for (int attempt = 1; attempt <= retry.attempts; ++attempt) {
    switch (lock.TryAcquire()) {
      case SingleInstanceLock::Attempt::kOwned:
        return true;
      case SingleInstanceLock::Attempt::kFailed:
        return false;
      case SingleInstanceLock::Attempt::kAlreadyExists:
        break;
    }
    if (!relaunched || attempt == retry.attempts) return false;
    if (retry.sleep) {
      retry.sleep(retry.interval);
    } else {
      std::this_thread::sleep_for(retry.interval);
    }
  }
  return false;
}

}  // namespace platform::process
