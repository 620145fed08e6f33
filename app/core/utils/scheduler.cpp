/*
 * Implements the app's clocks and timers on Qt and turns a one-shot timer into an awaitable delay.
 * The delays belong to the base class and build only on createTimer(), so they follow whatever
 * timers a derived scheduler supplies. Each delay keeps its timer and a small signal object in its
 * coroutine frame until the signal resumes it.
 */
#include "app/core/utils/scheduler.h"

#include <QCoro/QCoroSignal>
#include <QElapsedTimer>
#include <QTimer>
#include <chrono>

namespace {

class QtAppTimer final : public AppTimer {
 public:
  void start(int intervalMs, bool singleShot, std::function<void()> onTimeout) override {
    timer_.stop();
    // Without this a restart would add a second connection, and the earlier callback would run
    // beside the new one.
    QObject::disconnect(connection_);
    // Precise: a coarse timer may fire up to 5 % early, and waits here are promises (retry
    // spacing, time limits) rather than hints.
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setSingleShot(singleShot);
    timer_.setInterval(intervalMs);
    connection_ = QObject::connect(&timer_, &QTimer::timeout, std::move(onTimeout));
    timer_.start();
  }
  void stop() override { timer_.stop(); }
  bool isActive() const override { return timer_.isActive(); }

 private:
  QTimer timer_;
  QMetaObject::Connection connection_;
};

class SystemScheduler final : public Scheduler {
 public:
  SystemScheduler() { elapsed_.start(); }
  QDateTime now() const override { return QDateTime::currentDateTime(); }
  qint64 nowMicros() const override {
    using namespace std::chrono;
    // The base version only multiplies milliseconds by 1000; this one reads the clock's own
    // microseconds.
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  }
  qint64 monotonicMs() const override { return elapsed_.elapsed(); }
  std::unique_ptr<AppTimer> createTimer() override { return std::make_unique<QtAppTimer>(); }

 private:
  QElapsedTimer elapsed_;
};

// Emits fired() when its timer runs out; the awaiting coroutine resumes on that signal.
class DelaySignal : public QObject {
  Q_OBJECT
 signals:
  void fired();
};

}  // namespace

QCoro::Task<void> Scheduler::delay(int ms) {
  DelaySignal signal;
  // Declared after signal and so destroyed before it, which keeps the callback's reference to
  // signal valid.
  auto timer = createTimer();
  timer->start(ms, true, [&signal] { emit signal.fired(); });
  co_await qCoro(&signal, &DelaySignal::fired);
}

QCoro::Task<void> Scheduler::delay(int ms, const QObject* owner) {
  DelaySignal signal;
  auto timer = createTimer();
  timer->start(ms, true, [&signal] { emit signal.fired(); });
  // The timer or the destruction resumes the await, whichever comes first. A null owner leaves a
  // plain delay.
  if (owner) QObject::connect(owner, &QObject::destroyed, &signal, &DelaySignal::fired);
  co_await qCoro(&signal, &DelaySignal::fired);
}

Scheduler& Scheduler::system() {
  // Built on first use and then shared, so its monotonicMs() counts from that first call.
  static SystemScheduler scheduler;
  return scheduler;
}

#include "scheduler.moc"
