/*
 * Checks that QtTaskRunner runs tasks through the Qt event loop on its object's thread, in posting
 * order, and drops them once that object is destroyed.
 */
#include "toolkit/qt/qt_task_runner.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <thread>

#include <gtest/gtest.h>

namespace toolkit {
namespace {

// Qt keeps references to argc and argv, so they are static like the single application, which each
// test creates first because event delivery needs it.
QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "qt_task_runner_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

TEST(QtTaskRunner, RunsTasksFromAnyThreadOnTheObjectsThreadInOrder) {
  App();
  QObject context;
  QtTaskRunner runner(&context);
  EXPECT_TRUE(runner.RunsTasksOnCurrentThread());

  const std::thread::id main_thread = std::this_thread::get_id();
  std::vector<int> order;
  bool all_on_main = true;
  bool worker_sees_other_thread = false;
  QEventLoop loop;
  std::thread worker([&] {
    worker_sees_other_thread = !runner.RunsTasksOnCurrentThread();
    for (int i = 0; i < 20; ++i) {
      runner.PostTask([&, i] {
        all_on_main = all_on_main && std::this_thread::get_id() == main_thread;
        order.push_back(i);
        if (i == 19) loop.quit();
      });
    }
  });
  // Ends the loop after five seconds if the last task never arrives, so the test fails instead of
  // hanging.
  QTimer::singleShot(5000, &loop, &QEventLoop::quit);
  loop.exec();
  worker.join();

  EXPECT_TRUE(worker_sees_other_thread);
  EXPECT_TRUE(all_on_main);
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

TEST(QtTaskRunner, TaskIsNeverRunOnThePostersStackAndDiesWithItsObject) {
  App();
  bool ran = false;
  {
    QObject context;
    QtTaskRunner runner(&context);
    runner.PostTask([&] { ran = true; });
    EXPECT_FALSE(ran);
    QCoreApplication::processEvents();
    EXPECT_TRUE(ran);
    // The second task is still queued when context is destroyed at the closing brace, so
    // processing events afterwards must leave ran false.
    ran = false;
    runner.PostTask([&] { ran = true; });
  }
  QCoreApplication::processEvents();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace toolkit
