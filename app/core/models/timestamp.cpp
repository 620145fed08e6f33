/*
 * Parses and writes ISO-8601 times with microsecond precision. The milliseconds live in the
 * QDateTime and the remaining 0 to 999 microseconds beside it, so both must be combined for output
 * and ordering.
 */
#include "app/core/models/timestamp.h"

#include <QRegularExpression>

Timestamp::Timestamp(const QDateTime& dateTime, int extraMicros)
    : _dateTime(dateTime), _extraMicros(extraMicros < 0 ? 0 : extraMicros > 999 ? 999 : extraMicros) {}

// For example, 1500 ms with 250 extra gives 1,500,250.
qint64 Timestamp::toMicrosSinceEpoch() const {
  return _dateTime.toMSecsSinceEpoch() * 1000 + _extraMicros;
}

QString Timestamp::toIso8601() const {
  if (!isValid()) return QString();
  const QDate d = _dateTime.date();
  const QTime t = _dateTime.time();
  QString s = QStringLiteral("%1-%2-%3T%4:%5:%6.%7")
                  .arg(d.year(), 4, 10, QLatin1Char('0'))
                  .arg(d.month(), 2, 10, QLatin1Char('0'))
                  .arg(d.day(), 2, 10, QLatin1Char('0'))
                  .arg(t.hour(), 2, 10, QLatin1Char('0'))
                  .arg(t.minute(), 2, 10, QLatin1Char('0'))
                  .arg(t.second(), 2, 10, QLatin1Char('0'))
                  .arg(t.msec(), 3, 10, QLatin1Char('0'));
  // Padded to three digits so that the fraction reads as six: 123 ms and 7 extra give ".123007".
  if (_extraMicros != 0) s += QStringLiteral("%1").arg(_extraMicros, 3, 10, QLatin1Char('0'));
  if (isUtc()) s += QLatin1Char('Z');
  return s;
}

std::optional<Timestamp> Timestamp::parseIso8601(const QString& text) {
  static const QRegularExpression re(QStringLiteral(
      "^(\\d{4})-?(\\d\\d)-?(\\d\\d)"
      "(?:[Tt ](\\d\\d)(?::?(\\d\\d)(?::?(\\d\\d)(?:[.,](\\d+))?)?)?"
      "(?: ?([zZ])| ?([-+])(\\d\\d)(?::?(\\d\\d))?)?)?$"));
  const auto m = re.match(text);
  if (!m.hasMatch()) return std::nullopt;
  // A group that took no part in the match counts as 0, so a date alone means midnight.
  const auto num = [&](int i) { return m.capturedView(i).isEmpty() ? 0 : m.capturedView(i).toInt(); };
  const QDate date(num(1), num(2), num(3));
  // The pattern checks only digits; this refuses days such as February 30.
  if (!date.isValid()) return std::nullopt;
  const int hour = num(4), minute = num(5), second = num(6);
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // Digits past the sixth are cut and short fractions filled with zeros: "5" becomes 500000, so
  // 500 ms and no extra microseconds.
  QString fraction = m.captured(7).left(6);
  while (fraction.size() < 6) fraction += QLatin1Char('0');
  const int micros = fraction.toInt();
  const QTime time(hour, minute, second, micros / 1000);

  QDateTime dt;
  if (m.capturedLength(8) > 0 || m.capturedLength(9) > 0) {
    int offsetSecs = 0;
    if (m.capturedLength(9) > 0) {
      const int oh = num(10), om = num(11);
      if (oh > 23 || om > 59) return std::nullopt;
      offsetSecs = (oh * 3600 + om * 60) * (m.capturedView(9) == u"-" ? -1 : 1);
    }
    // The offset is subtracted to reach UTC: 12:00 at +02:00 has 7200 seconds and becomes 10:00.
    // For "Z" it is 0.
    dt = QDateTime(date, time, Qt::UTC).addSecs(-offsetSecs);
  } else {
    dt = QDateTime(date, time, Qt::LocalTime);
  }
  if (!dt.isValid()) return std::nullopt;
  return Timestamp(dt, micros % 1000);
}
