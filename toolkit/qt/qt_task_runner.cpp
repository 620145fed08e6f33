#include "toolkit/qt/qt_task_runner.h"

#include <QMetaObject>
#include <QThread>

namespace toolkit {

QtTaskRunner::QtTaskRunner(QObject* context) : context_(context) {}

void QtTaskRunner::PostTask(std::function<void()> task) {
  // A queued call is an event on the context's thread; Qt drops it with the object.
  QMetaObject::invokeMethod(context_, [task = std::move(task)] { if (task) task(); },
                            Qt::QueuedConnection);
}

bool QtTaskRunner::RunsTasksOnCurrentThread() const {
  return context_->thread() == QThread::currentThread();
}

}  // namespace toolkit
