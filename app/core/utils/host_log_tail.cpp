#include "app/core/utils/host_log_tail.h"

#include <QFile>
#include <QStringList>

#include "platform/paths/paths.h"

namespace host_log_tail {

QString vpnDebugLogPath() {
  const std::string dir = platform::paths::ExecutableDir();
  if (dir.empty()) return QString();
  return QString::fromStdString(dir) + QStringLiteral("/vpn_debug.log");
}

QString read(const QString& path) {
  if (path.isEmpty()) return QString();
  QFile file(path);
  if (!file.exists() || !file.open(QIODevice::ReadOnly)) return QString();
  const qint64 length = file.size();
  const qint64 start = length > kMaxBytes ? length - kMaxBytes : 0;
  if (!file.seek(start)) return QString();
  const QByteArray bytes = file.read(length - start);
  file.close();
  if (bytes.size() != length - start) return QString();
  QString text = QString::fromUtf8(bytes);
  if (start > 0) {
    const qsizetype lineEnd = text.indexOf(QLatin1Char('\n'));
    if (lineEnd >= 0) text = text.mid(lineEnd + 1);
  }
  QStringList pieces = text.split(QLatin1Char('\n'));
  if (pieces.size() > kMaxLines) pieces = pieces.mid(pieces.size() - kMaxLines);
  return pieces.join(QLatin1Char('\n'));
}

}  // namespace host_log_tail
