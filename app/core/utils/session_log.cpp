/*
 * Stamps events with local time, strips their URL queries and keeps them in a list bounded by
 * lines and characters.
 */
#include "app/core/utils/session_log.h"

#include "app/core/utils/log_scrub.h"

SessionLog::SessionLog(Scheduler& scheduler) : _scheduler(scheduler) {}

QString SessionLog::stamp(const QDateTime& localTime) {
  return localTime.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

void SessionLog::append(const QString& text) {
  const QString line = QLatin1Char('[') + stamp(_scheduler.now()) + QStringLiteral("] ") +
                       log_scrub::dropUrlQueries(text);
  _lines.push_back(line);
  // The stamp and its brackets take 22 characters, so "ok" makes a line of 24 and counts as 25.
  _chars += line.size() + 1;
  while (_lines.size() > kMaxLines) dropOldest();
  while (_chars > kMaxChars && !_lines.isEmpty()) dropOldest();
}

void SessionLog::dropOldest() {
  // Must subtract exactly what append() added, or the count drifts from the lines.
  _chars -= _lines.front().size() + 1;
  _lines.removeFirst();
}

void SessionLog::clear() {
  _lines.clear();
  _chars = 0;
}
