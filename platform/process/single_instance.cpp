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
  const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    lastErrno_ = errno;
    return Attempt::kFailed;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    close(fd);
    if (e == EWOULDBLOCK) return Attempt::kAlreadyExists;
    lastErrno_ = e;
    return Attempt::kFailed;
  }
  fd_ = fd;
  return Attempt::kOwned;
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
