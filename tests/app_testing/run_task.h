// Runs a task to its end on a nested event loop (tests only), unlike QCoro::waitFor also when
// the task throws: the exception reaches the caller. A task that has not finished after
// limitMs of real time fails with std::runtime_error, so a broken test cannot hang.
#pragma once

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace run_task_detail {

template <typename T>
struct Outcome {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;
  bool done = false;
};

template <typename T>
QCoro::Task<void> Drive(QCoro::Task<T> task, Outcome<T>* out, QEventLoop* loop) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task;
      out->value = true;
    } else {
      out->value = co_await task;
    }
  } catch (...) {
    out->error = std::current_exception();
  }
  out->done = true;
  loop->quit();
}

}  // namespace run_task_detail

template <typename T>
T RunTask(QCoro::Task<T> task, int limitMs = 10000) {
  QEventLoop loop;
  run_task_detail::Outcome<T> out;
  auto driver = run_task_detail::Drive<T>(std::move(task), &out, &loop);
  if (!out.done) {
    QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    loop.exec();
  }
  if (!out.done) throw std::runtime_error("task did not finish in time");
  if (out.error) std::rethrow_exception(out.error);
  if constexpr (!std::is_void_v<T>) return std::move(*out.value);
}
