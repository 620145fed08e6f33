// Time and timers of the app. Every timer and clock read of the app goes through a Scheduler, so
// tests can run a 30 s heartbeat or a 120 s watchdog without waiting for it.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QCoro/QCoroTask>
#include <functional>
#include <memory>

class AppTimer {
 public:
  virtual ~AppTimer() = default;
  // (Re)starts the timer; onTimeout runs on the event loop, once or every intervalMs.
  virtual void start(int intervalMs, bool singleShot, std::function<void()> onTimeout) = 0;
  virtual void stop() = 0;
  virtual bool isActive() const = 0;
};

class Scheduler {
 public:
  virtual ~Scheduler() = default;

  // Local wall-clock time.
  virtual QDateTime now() const = 0;
  // The same instant in microseconds since the epoch. A clock without microseconds gives whole
  // milliseconds.
  virtual qint64 nowMicros() const { return now().toMSecsSinceEpoch() * 1000; }
  // Milliseconds on a clock that never goes back.
  virtual qint64 monotonicMs() const = 0;
  // A stopped timer; deleting it stops it.
  virtual std::unique_ptr<AppTimer> createTimer() = 0;

  // Resumes after ms. Callers guard `this` with a QPointer across the await, as across any other.
  QCoro::Task<void> delay(int ms);
  // The same, resumed early once owner is destroyed: a task of an object that goes while it
  // waits then finishes (on the next turn of the loop) instead of leaving its frame suspended.
  QCoro::Task<void> delay(int ms, const QObject* owner);

  // The real scheduler on QTimer and the system clocks.
  static Scheduler& system();
};
