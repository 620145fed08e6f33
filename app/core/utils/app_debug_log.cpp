#include "app/core/utils/app_debug_log.h"

#include "app/core/utils/log_scrub.h"
#include "app/core/utils/log_text.h"
#include "app/core/utils/private_file.h"
#include "platform/paths/paths.h"

namespace {

// Milliseconds, and the microseconds beyond them only when there are any.
QString Stamp(const QDateTime& localTime, int micros, const QString& form) {
  QString out = localTime.toLocalTime().toString(form);
  if (micros > 0 && micros < 1000) out += QStringLiteral("%1").arg(micros, 3, 10, QLatin1Char('0'));
  return out;
}

// One reading of the clock: the time and its microseconds agree.
std::pair<QDateTime, int> Now(const Scheduler& scheduler) {
  const qint64 us = scheduler.nowMicros();
  return {QDateTime::fromMSecsSinceEpoch(us / 1000), static_cast<int>(us % 1000)};
}

}  // namespace

AppDebugLog::AppDebugLog(Scheduler& scheduler, QString path, qint64 maxBytes)
    : _scheduler(scheduler), _path(std::move(path)), _maxBytes(maxBytes) {}

QString AppDebugLog::defaultPath() {
  const std::string dir = platform::paths::ExecutableDir();
  if (dir.empty()) return QString();
  return QString::fromStdString(dir) + QStringLiteral("/app_debug.log");
}

QString AppDebugLog::isoStamp(const QDateTime& localTime, int micros) {
  return Stamp(localTime, micros, QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

QString AppDebugLog::plainStamp(const QDateTime& localTime, int micros) {
  return Stamp(localTime, micros, QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

void AppDebugLog::append(const QString& text) const {
  const auto [time, micros] = Now(_scheduler);
  write(isoStamp(time, micros), text);
}

void AppDebugLog::appendPlainStamp(const QString& text) const {
  const auto [time, micros] = Now(_scheduler);
  write(plainStamp(time, micros), text);
}

void AppDebugLog::write(const QString& stamp, const QString& text) const {
  if (_path.isEmpty()) return;
  // Escaped here, whoever wrote the text: outside text in it can neither break the line nor pass
  // for an escape of ours.
  const QString line = QLatin1Char('[') + stamp + QStringLiteral("] ") +
                       log_text::escaped(log_scrub::scrub(text)) + QLatin1Char('\n');
  private_file::append(_path, line.toUtf8(), _maxBytes);
}
