// The session log: user-facing events of the controller with their local time, in memory only,
// capped at 2,000 lines and 524,288 characters (each line counts its length plus one).
#pragma once

#include <QString>
#include <QStringList>

#include "app/core/utils/scheduler.h"

class SessionLog {
 public:
  static constexpr qsizetype kMaxLines = 2000;
  static constexpr qsizetype kMaxChars = 524288;

  explicit SessionLog(Scheduler& scheduler = Scheduler::system());

  // Appends "[2026-01-01 08:00:00] " + text (URL queries left out), then drops the oldest lines
  // beyond the caps. A line that alone exceeds the character cap leaves the log empty.
  void append(const QString& text);
  void clear();

  const QStringList& lines() const { return _lines; }
  bool isEmpty() const { return _lines.isEmpty(); }
  // The counted characters of all lines.
  qsizetype countedChars() const { return _chars; }

  static QString stamp(const QDateTime& localTime);

 private:
  void dropOldest();

  Scheduler& _scheduler;
  QStringList _lines;
  qsizetype _chars = 0;
};
