/*
 * Queues tasks from any thread under a mutex and runs them, oldest first, on whichever thread
 * calls the run methods.
 */
#include "toolkit/testing/manual_task_runner.h"

namespace toolkit {

ManualTaskRunner::ManualTaskRunner() : owner_(std::this_thread::get_id()) {}

void ManualTaskRunner::PostTask(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  posted_.notify_all();
}

bool ManualTaskRunner::RunsTasksOnCurrentThread() const {
  return std::this_thread::get_id() == owner_;
}

bool ManualTaskRunner::RunOne() {
  std::function<void()> task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (tasks_.empty()) return false;
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  // Runs with the mutex released, since a task may post another and would otherwise deadlock. An
  // empty function is skipped but still counts as run.
  if (task) task();
  return true;
}

size_t ManualTaskRunner::RunUntilIdle() {
  size_t ran = 0;
  while (RunOne()) ++ran;
  return ran;
}

bool ManualTaskRunner::RunUntil(const std::function<bool()>& done,
                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    RunUntilIdle();
    if (done()) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate sees a task posted since RunUntilIdle returned, so that wakeup isn't lost.
    if (!posted_.wait_until(lock, deadline, [this] { return !tasks_.empty(); })) {
      // Lets done() call pending() or PostTask, which take the same mutex.
      lock.unlock();
      return done();
    }
  }
}

size_t ManualTaskRunner::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tasks_.size();
}

}  // namespace toolkit
