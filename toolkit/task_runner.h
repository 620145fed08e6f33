#pragma once

#include <functional>

namespace toolkit {

// Runs tasks one after another, in the order they were posted, on one thread (the platform
// thread). PostTask may be called from any thread and never runs the task on the caller's stack.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  virtual void PostTask(std::function<void()> task) = 0;
  virtual bool RunsTasksOnCurrentThread() const = 0;
};

}  // namespace toolkit
