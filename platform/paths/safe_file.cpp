#include "platform/paths/safe_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform::paths {

namespace {

// O_NOFOLLOW gives ELOOP for a link at the name.
int OpenChecked(const std::string& path, int flags, mode_t mode, int* errnum) {
  const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    *errnum = errno;
    return -1;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0 || !TrustedFileStat(st)) {
    *errnum = S_ISREG(st.st_mode) ? EPERM : EINVAL;
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool WriteAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool TrustedFileStat(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || (st.st_mode & S_IWOTH) != 0) return false;
  return geteuid() != 0 || st.st_uid == 0;
}

bool ReadTrustedFile(const std::string& path, std::string* out, bool* exists, int* errnum,
                     size_t limit) {
  out->clear();
  *exists = false;
  int e = 0;
  // Non-blocking: a FIFO planted at the name must not hang the reader.
  const int fd = OpenChecked(path, O_RDONLY | O_NONBLOCK, 0, &e);
  if (fd < 0) {
    if (e == ENOENT) return true;
    *errnum = e;
    return false;
  }
  *exists = true;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *errnum = errno;
      close(fd);
      return false;
    }
    if (n == 0) break;
    if (out->size() + static_cast<size_t>(n) > limit) {
      *errnum = EFBIG;
      close(fd);
      return false;
    }
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

bool ReplaceFile(const std::string& path, const std::string& content, mode_t mode, int* errnum) {
  const std::string tmp = path + ".tmp";
  // Whatever sits at the temporary name (a leftover, a planted link) goes; unlink removes a
  // link itself, never its target.
  unlink(tmp.c_str());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    *errnum = errno;
    return false;
  }
  bool ok = WriteAll(fd, content) && fsync(fd) == 0;
  int e = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  // rename replaces a link at `path` itself; it does not write through it.
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    *errnum = e;
  }
  return ok;
}

int OpenTrustedAppend(const std::string& path, mode_t mode, int* errnum) {
  const int fd = OpenChecked(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, mode, errnum);
  struct stat st{};
  // A file left by an older version may be readable by all; what follows is no one else's.
  if (fd >= 0 && fstat(fd, &st) == 0 && (st.st_mode & 07777 & ~mode) != 0) fchmod(fd, mode);
  return fd;
}

bool TrustedFileExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && TrustedFileStat(st);
}

}  // namespace platform::paths
