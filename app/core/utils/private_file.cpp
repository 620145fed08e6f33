/*
 * Makes private folders and writes, extends and reads files. ensureFolder() and read() make their
 * own system calls and judge a name by what the kernel reports of it, while replace() and append()
 * convert the path and bytes and leave the work to platform::paths. Both ask for mode 0600.
 */
#include "app/core/utils/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>

#include "platform/paths/bounded_log.h"
#include "platform/paths/safe_file.h"

namespace private_file {

namespace {

QString ErrnoText(int e) { return QString::fromLocal8Bit(std::strerror(e)); }

}  // namespace

// error must point to a string: it is written without a test, and only on failure.
bool ensureFolder(const QString& folder, QString* error) {
  const QByteArray path = QFile::encodeName(folder);
  struct stat st{};
  if (lstat(path.constData(), &st) != 0) {
    // Only a missing name is created; another lstat failure ends here. The second lstat fills st
    // again, so the checks below judge what is there after mkpath.
    if (errno != ENOENT || !QDir().mkpath(folder) || lstat(path.constData(), &st) != 0) {
      *error = QStringLiteral("cannot create folder ") + folder;
      return false;
    }
  }
  // lstat describes a link itself, so even a link to a folder of our own fails S_ISDIR.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    *error = (S_ISLNK(st.st_mode) ? QStringLiteral("a link, not a folder: ")
              : S_ISDIR(st.st_mode) ? QStringLiteral("a folder of another user: ")
                                    : QStringLiteral("not a folder: ")) +
             folder;
    return false;
  }
  // Narrowed through a descriptor of the folder itself, so a link swapped in meanwhile is not
  // followed.
  const int fd = open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || fchmod(fd, 0700) != 0) {
    if (fd >= 0) close(fd);
    *error = QStringLiteral("cannot restrict folder ") + folder;
    return false;
  }
  close(fd);
  return true;
}

bool replace(const QString& path, const QByteArray& bytes, QString* error) {
  int e = 0;
  if (platform::paths::ReplaceFile(QFile::encodeName(path).toStdString(), bytes.toStdString(), 0600,
                                   &e))
    return true;
  *error = ErrnoText(e);
  return false;
}

bool append(const QString& path, const QByteArray& bytes, qint64 maxBytes) {
  int e = 0;
  // The error number is dropped because callers learn only true or false.
  return platform::paths::AppendBoundedLine(QFile::encodeName(path).toStdString(),
                                            std::string_view(bytes.constData(),
                                                             static_cast<size_t>(bytes.size())),
                                            static_cast<off_t>(maxBytes), 0600, &e);
}

std::optional<QByteArray> read(const QString& path, qint64 limit) {
  // Non-blocking: a FIFO planted at the name must not hang the reader.
  const int fd = open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  // Asked of the open descriptor, so the answers hold for the very file read below, even if the
  // name is replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit) {
    close(fd);
    return std::nullopt;
  }
  QByteArray out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The limit is tested again because the file may grow after fstat; exactly limit bytes still
    // pass.
    if (n <= 0 || out.size() + n > limit) {
      close(fd);
      // End of file. An empty file gives an empty array, which differs from the nullopt of a
      // failure.
      if (n == 0) return out;
      return std::nullopt;
    }
    out.append(buf, n);
  }
}

}  // namespace private_file
