// The app's step trace: app_debug.log beside the executable, one line per entry, appended
// synchronously and never read back. Writing never fails the caller. Past kMaxBytes the file
// becomes app_debug.log.1 (the older one goes) and a fresh one is started, so root's trace never
// fills the disk.
#pragma once

#include <QDateTime>
#include <QString>

#include "app/core/utils/scheduler.h"

class AppDebugLog {
 public:
  static constexpr qint64 kMaxBytes = 4 << 20;

  // path: the file; empty writes nothing. maxBytes: the size past which it turns.
  explicit AppDebugLog(Scheduler& scheduler = Scheduler::system(), QString path = defaultPath(),
                       qint64 maxBytes = kMaxBytes);

  // app_debug.log in the folder of the running executable; empty when that is unknown.
  static QString defaultPath();

  // "[" + local time "2026-01-01T08:00:00.000" (with three digits more for the microseconds
  // when they are not zero, "…00.000250") + "] " + text + "\n", from the scheduler's
  // microsecond clock. URL queries and secrets are left out of the text, and its controls and
  // backslashes are written as log_text::escaped writes them, so callers pass outside text as
  // it is.
  void append(const QString& text) const;
  // The same with a blank in place of the "T" (the node parser's line form).
  void appendPlainStamp(const QString& text) const;

  // The stamps of the two line forms; micros (0..999) beyond the milliseconds of localTime.
  static QString isoStamp(const QDateTime& localTime, int micros = 0);
  static QString plainStamp(const QDateTime& localTime, int micros = 0);

  const QString& path() const { return _path; }

 private:
  void write(const QString& stamp, const QString& text) const;

  Scheduler& _scheduler;
  QString _path;
  qint64 _maxBytes;
};
