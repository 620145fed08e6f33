#include "app/core/utils/app_debug_log.h"

#include <QFile>

#include "app/core/utils/log_scrub.h"
#include "platform/paths/paths.h"

AppDebugLog::AppDebugLog(Scheduler& scheduler, QString path)
    : _scheduler(scheduler), _path(std::move(path)) {}

QString AppDebugLog::defaultPath() {
  const std::string dir = platform::paths::ExecutableDir();
  if (dir.empty()) return QString();
  return QString::fromStdString(dir) + QStringLiteral("/app_debug.log");
}

QString AppDebugLog::isoStamp(const QDateTime& localTime) {
  // QDateTime stops at milliseconds, so the three further digits for microseconds never apply.
  return localTime.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

QString AppDebugLog::plainStamp(const QDateTime& localTime) {
  return localTime.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

void AppDebugLog::append(const QString& text) const { write(isoStamp(_scheduler.now()), text); }

void AppDebugLog::appendPlainStamp(const QString& text) const {
  write(plainStamp(_scheduler.now()), text);
}

void AppDebugLog::write(const QString& stamp, const QString& text) const {
  if (_path.isEmpty()) return;
  QFile file(_path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return;
  const QString line = QLatin1Char('[') + stamp + QStringLiteral("] ") + log_scrub::scrub(text) +
                       QLatin1Char('\n');
  file.write(line.toUtf8());
}
