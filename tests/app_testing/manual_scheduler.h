// A Scheduler whose time moves only when the test says so.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "app/core/utils/scheduler.h"

class ManualScheduler final : public Scheduler {
 public:
  explicit ManualScheduler(QDateTime start = QDateTime(QDate(2026, 1, 1), QTime(8, 0)));
  ~ManualScheduler() override;

  QDateTime now() const override;
  qint64 monotonicMs() const override { return nowMs_; }
  std::unique_ptr<AppTimer> createTimer() override;

  // Moves time forward by ms, firing every timer that falls due on the way, in deadline order,
  // each at its own time. Events posted by a timer's callback are processed before the next one.
  void advance(qint64 ms);
  // Timers that are running now.
  int activeTimers() const;

 private:
  class Timer;
  friend class Timer;
  QDateTime start_;
  qint64 nowMs_ = 0;
  std::vector<Timer*> timers_;
};
