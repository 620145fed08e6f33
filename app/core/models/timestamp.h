// A date and time with microseconds. Services send expiry times with six fractional digits and a
// saved service writes them back; QDateTime stops at milliseconds, so the rest is kept beside it.
#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

class Timestamp {
 public:
  Timestamp() = default;  // not valid
  // extraMicros: the microseconds beyond dateTime's milliseconds, 0..999.
  explicit Timestamp(const QDateTime& dateTime, int extraMicros = 0);

  // Any ISO-8601 date or date-time text in calendar form, basic or extended, "T" or a blank
  // between date and time, fractional seconds of any length (kept to the microsecond), "Z" or an
  // offset (the result is then in UTC; without either it is local time). nullopt otherwise.
  static std::optional<Timestamp> parseIso8601(const QString& text);

  // Full date and time, milliseconds, three more digits when the microseconds are not zero;
  // "Z" after a UTC time, nothing after a local one.
  QString toIso8601() const;

  bool isValid() const { return _dateTime.isValid(); }
  bool isUtc() const { return _dateTime.timeSpec() == Qt::UTC; }
  const QDateTime& dateTime() const { return _dateTime; }
  int extraMicros() const { return _extraMicros; }
  // Microseconds since the epoch.
  qint64 toMicrosSinceEpoch() const;
  Timestamp addSecs(qint64 secs) const { return Timestamp(_dateTime.addSecs(secs), _extraMicros); }

  bool operator==(const Timestamp& other) const {
    return _dateTime == other._dateTime && _extraMicros == other._extraMicros;
  }
  bool operator<(const Timestamp& other) const {
    return toMicrosSinceEpoch() < other.toMicrosSinceEpoch();
  }

 private:
  QDateTime _dateTime;
  int _extraMicros = 0;
};
