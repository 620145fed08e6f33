#include "platform/paths/bounded_log.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/paths/safe_file.h"

namespace platform::paths {

namespace {

void Lock(int fd) {
  // A file system without locks still gets the line, only without the guard.
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// The name still names the file we hold: no other writer turned it while we waited for the lock.
bool StillNamed(const std::string& path, const struct stat& held) {
  struct stat named{};
  return lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
         named.st_ino == held.st_ino;
}

}  // namespace

std::string RotatedLogPath(const std::string& path) { return path + ".1"; }

bool AppendBoundedLine(const std::string& path, std::string_view line, off_t maxBytes, mode_t mode,
                       int* errnum) {
  // A few passes: one to turn the file, one more for each turn another writer made meanwhile.
  // The last pass writes to the file it holds, whatever its size or name.
  constexpr int kPasses = 4;
  for (int pass = 1;; ++pass) {
    const int fd = OpenTrustedAppend(path, mode, errnum);
    if (fd < 0) return false;
    Lock(fd);
    struct stat st{};
    if (fstat(fd, &st) != 0) {
      *errnum = errno;
      close(fd);
      return false;
    }
    const bool last = pass == kPasses;
    if (!last && !StillNamed(path, st)) {
      close(fd);
      continue;
    }
    const off_t size = st.st_size;
    if (size > 0 && size + static_cast<off_t>(line.size()) > maxBytes && !last) {
      // Writers that wait for this lock find the name taken by a fresh file and open that one.
      if (rename(path.c_str(), RotatedLogPath(path).c_str()) == 0) {
        close(fd);
        continue;
      }
      // The folder takes no second file of ours: the bound holds by starting this one again.
      if (ftruncate(fd, 0) != 0) *errnum = errno;
    }
    const bool ok = WriteAll(fd, line);
    if (!ok) *errnum = errno;
    close(fd);  // and the lock with it
    return ok;
  }
}

}  // namespace platform::paths
