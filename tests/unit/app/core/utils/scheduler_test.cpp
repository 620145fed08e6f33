#include "app/core/utils/scheduler.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <vector>

#include "tests/app_testing/manual_scheduler.h"

namespace {

QCoro::Task<void> WaitTwice(Scheduler& s, std::vector<qint64>* seen) {
  co_await s.delay(100);
  seen->push_back(s.monotonicMs());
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
  s.advance(100);
  EXPECT_EQ(calls, 1);
}

}  // namespace
