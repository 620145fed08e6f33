#pragma once

#include <QObject>

#include "toolkit/task_runner.h"

namespace toolkit {

// Posts tasks to the event loop of a QObject's thread (the host window's: the platform thread).
// Tasks posted after the object is gone are dropped.
class QtTaskRunner : public TaskRunner {
 public:
  explicit QtTaskRunner(QObject* context);

  void PostTask(std::function<void()> task) override;
  bool RunsTasksOnCurrentThread() const override;

 private:
  QObject* context_;
};

}  // namespace toolkit
