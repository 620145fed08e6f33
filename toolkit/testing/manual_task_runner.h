// A TaskRunner that tests pump by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "toolkit/task_runner.h"

namespace toolkit {

// Its thread is the one that created it.
class ManualTaskRunner : public TaskRunner {
 public:
  ManualTaskRunner();

  void PostTask(std::function<void()> task) override;
  bool RunsTasksOnCurrentThread() const override;

  // Runs the oldest pending task; false when there is none.
  bool RunOne();
  // Runs tasks, including those they post, until none is pending; returns how many ran.
  size_t RunUntilIdle();
  // Runs tasks as they arrive, waiting for more, until done() holds or the timeout passes;
  // returns done()'s last answer. For replies that come from other threads.
  bool RunUntil(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

  size_t pending() const;

 private:
  const std::thread::id owner_;
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace toolkit
