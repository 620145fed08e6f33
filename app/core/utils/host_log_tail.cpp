#include "app/core/utils/host_log_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QStringList>
#include <algorithm>
#include <cerrno>

#include "platform/paths/bounded_log.h"
#include "platform/paths/paths.h"

namespace host_log_tail {

namespace {

// A regular file, opened without following a link; non-blocking, so a FIFO cannot hang the
// report.
struct LogFile {
  explicit LogFile(const QString& path)
      : fd(open(QFile::encodeName(path).constData(),
                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) {
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) reset();
  }
  ~LogFile() { reset(); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  LogFile& operator=(LogFile&& other) noexcept {
    reset();
    fd = other.fd;
    st = other.st;
    other.fd = -1;
    return *this;
  }
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  bool sameAs(const LogFile& other) const {
    return fd >= 0 && other.fd >= 0 && st.st_dev == other.st.st_dev && st.st_ino == other.st.st_ino;
  }
  // The last `count` bytes of the file's st_size; false when they cannot all be read.
  bool readEnd(qint64 count, QByteArray* out) const {
    out->resize(count);
    qint64 done = 0;
    const qint64 start = st.st_size - count;
    while (done < count) {
      const ssize_t n = pread(fd, out->data() + done, static_cast<size_t>(count - done),
                              static_cast<off_t>(start + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += n;
    }
    return true;
  }

  int fd;
  struct stat st{};
};

}  // namespace

QString vpnDebugLogPath() {
  const std::string dir = platform::paths::ExecutableDir();
  if (dir.empty()) return QString();
  return QString::fromStdString(dir) + QStringLiteral("/vpn_debug.log");
}

QString read(const QString& path) {
  if (path.isEmpty()) return QString();
  LogFile live(path);
  if (live.fd < 0) return QString();
  LogFile older(QString::fromStdString(platform::paths::RotatedLogPath(path.toStdString())));
  // Opened after the live file: when the host turned it in between, the live one we hold is the
  // older file now, and the name holds a fresh one.
  if (older.sameAs(live)) live = LogFile(path);
  if (live.fd < 0) return QString();

  const qint64 liveLength = live.st.st_size;
  const qint64 fromLive = std::min(liveLength, kMaxBytes);
  QByteArray bytes;
  if (!live.readEnd(fromLive, &bytes)) return QString();
  bool fromStart = fromLive == liveLength;
  if (fromStart && fromLive < kMaxBytes && older.fd >= 0 && older.st.st_size > 0) {
    const qint64 fromOlder = std::min<qint64>(older.st.st_size, kMaxBytes - fromLive);
    QByteArray before;
    if (older.readEnd(fromOlder, &before)) {
      bytes.prepend(before);
      fromStart = fromOlder == older.st.st_size;
    }
  }
  QString text = QString::fromUtf8(bytes);
  if (!fromStart) {
    const qsizetype lineEnd = text.indexOf(QLatin1Char('\n'));
    if (lineEnd >= 0) text = text.mid(lineEnd + 1);
  }
  QStringList pieces = text.split(QLatin1Char('\n'));
  if (pieces.size() > kMaxLines) pieces = pieces.mid(pieces.size() - kMaxLines);
  return pieces.join(QLatin1Char('\n'));
}

}  // namespace host_log_tail
