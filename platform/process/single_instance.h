// One host per machine: an exclusive flock on a lock file named after the host's mutex name.
// The lock lives in a root-owned folder (/run/tobrelquin) for an elevated host, in a 0600 file
// of root's, so no other account can create, open or hold it; an unelevated host uses its own
// runtime folder.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace platform::process {

inline constexpr char kSingleInstanceMutexName[] = "Global\\Tobrelquin.SingleInstance.Mutex.v1";

// "Global\Tobrelquin.SingleInstance.Mutex.v1" -> "Tobrelquin.SingleInstance.Mutex.v1.lock": the
// namespace prefix becomes the choice of folder.
std::string LockFileName(std::string_view mutexName);

// /run/tobrelquin when running as root, else $XDG_RUNTIME_DIR (or a private folder under /tmp
// when that is not set). Empty when no folder can be named.
std::string DefaultLockFolder();

class SingleInstanceLock {
 public:
  enum class Attempt {
    kOwned,          // this process holds the lock now
    kAlreadyExists,  // another process holds it
    kFailed,         // the folder or file could not be used
  };

  // The folder is created (0755, or 0700 outside /run) when missing and must be a real directory
  // owned by root or by this user and writable by nobody else.
  SingleInstanceLock(std::string folder, std::string_view mutexName = kSingleInstanceMutexName);
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // One try, without waiting; calling it again while owned returns kOwned. A lock file that is
  // not this user's own 0600 file is replaced first.
  Attempt TryAcquire();
  bool owned() const { return fd_ >= 0; }
  // Releases the lock by closing the file; safe to call twice.
  void Close();

  const std::string& folder() const { return folder_; }
  const std::string& path() const { return path_; }
  // errno of the last kFailed attempt.
  int lastErrno() const { return lastErrno_; }

 private:
  std::string folder_;
  std::string path_;
  int fd_ = -1;
  int lastErrno_ = 0;
};

// The folder of an elevated host's lock.
inline constexpr char kElevatedLockFolder[] = "/run/tobrelquin";

// Whether some process holds the lock in `folder` (probed with a shared lock on a read-only open).
// False when there is no lock file or it cannot be opened, as an elevated host's cannot by
// anyone else: an unelevated host finds that one by its activation socket.
bool LockHeldByAnotherProcess(const std::string& folder,
                              std::string_view mutexName = kSingleInstanceMutexName);

struct AcquireRetry {
  int attempts = 60;
  std::chrono::milliseconds interval{500};
  // Replaceable so tests need not sleep for real.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// A plain instance tries once; a relaunched one (started by an elevated restart) keeps trying
// while the lock is held by another process, so its predecessor has time to exit. A failed
// attempt stops at once. Returns whether the lock is now owned.
bool AcquireSingleInstance(SingleInstanceLock& lock, bool relaunched,
                           const AcquireRetry& retry = {});

}  // namespace platform::process
