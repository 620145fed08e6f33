#pragma once

#include <QObject>

#include "toolkit/task_runner.h"

namespace toolkit {

// Posts tasks to the event loop of a QObject's thread (the host window's: the platform thread).
// The object must outlive every PostTask call; tasks still queued when it is deleted are dropped.
class QtTaskRunner : public TaskRunner {
 public:
  explicit QtTaskRunner(QObject* context);

  void PostTask(std::function<void()> task) override;
  bool RunsTasksOnCurrentThread() const override;

 private:
  QObject* context_;
};

}  // namespace toolkit
