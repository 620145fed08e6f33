/*
 * Drives a clock that stands still until a test advances it, with coroutine delays and callback
 * timers waiting on the same time. Each test then compares the times its callbacks saw with their
 * deadlines, and activeTimers shows whether anything stayed armed. The owner test turns the event
 * loop instead of the clock.
 */
#include "app/core/utils/scheduler.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QObject>
#include <memory>
#include <vector>

#include "tests/app_testing/manual_scheduler.h"

namespace {

QCoro::Task<void> WaitTwice(Scheduler& s, std::vector<qint64>* seen) {
  co_await s.delay(100);
  seen->push_back(s.monotonicMs());
  // Counts from the resume at 100, so this delay ends at 350.
  co_await s.delay(250);
  seen->push_back(s.monotonicMs());
}

TEST(ManualSchedulerTest, DelaysResumeAtTheirOwnTimeAndTimersFireInDeadlineOrder) {
  ManualScheduler s;
  std::vector<qint64> seen;
  auto task = WaitTwice(s, &seen);
  std::vector<std::pair<char, qint64>> fired;
  auto periodic = s.createTimer();
  periodic->start(120, false, [&] { fired.push_back({'p', s.monotonicMs()}); });
  auto once = s.createTimer();
  once->start(50, true, [&] { fired.push_back({'o', s.monotonicMs()}); });

  s.advance(99);
  EXPECT_TRUE(seen.empty());
  // One jump from 99 to 399 crosses several deadlines, and each callback must still read its own
  // time, not 399. The periodic timer's next deadline, 480, lies beyond.
  s.advance(300);
  EXPECT_EQ(seen, (std::vector<qint64>{100, 350}));
  EXPECT_EQ(fired, (std::vector<std::pair<char, qint64>>{{'o', 50}, {'p', 120}, {'p', 240},
                                                          {'p', 360}}));
  EXPECT_FALSE(once->isActive());
  periodic->stop();
  EXPECT_EQ(s.activeTimers(), 0);
  EXPECT_EQ(s.now(), QDateTime(QDate(2026, 1, 1), QTime(8, 0)).addMSecs(399));
}

TEST(ManualSchedulerTest, ATimerDeletedInsideItsCallbackIsNotTouchedAgain) {
  ManualScheduler s;
  auto timer = s.createTimer();
  int calls = 0;
  timer->start(10, false, [&] {
    ++calls;
    timer.reset();
  });
  // Ten periods of 10 ms pass, but the first callback destroys the timer, so the count must stay
  // at one.
  s.advance(100);
  EXPECT_EQ(calls, 1);
}

// A task of an object that is deleted while it waits ends on the next turn of the loop, the
// clock unmoved; else its frame stays suspended on a timer nobody fires.
TEST(ManualSchedulerTest, ADelayForAnOwnerEndsWhenTheOwnerGoes) {
  ManualScheduler s;
  auto owner = std::make_unique<QObject>();
  bool resumed = false;
  auto wait = [](Scheduler& s, QObject* owner, bool* resumed) -> QCoro::Task<void> {
    co_await s.delay(60000, owner);
    *resumed = true;
  };
  auto task = wait(s, owner.get(), &resumed);
  QCoreApplication::processEvents();
  EXPECT_FALSE(resumed);
  owner.reset();
  QCoreApplication::processEvents();
  EXPECT_TRUE(resumed);
  EXPECT_EQ(s.activeTimers(), 0);
  EXPECT_EQ(s.monotonicMs(), 0);
}

}  // namespace
