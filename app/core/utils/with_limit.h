// Awaits a task that is already running, for at most a time on the scheduler, or until an abort
// signal fires, whichever comes first. The task goes on by itself after a time-out or an abort;
// its late result or error goes nowhere. The waiter resumes from a fresh event-loop turn.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QCoro/QCoroTask>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "app/core/utils/scheduler.h"

// An abort signal shared between a flow and whoever may end it.
class AbortSignal {
 public:
  bool fired() const { return _fired; }
  void fire() {
    if (_fired) return;
    _fired = true;
    auto listeners = std::move(_listeners);
    for (auto& l : listeners) l();
  }
  void listen(std::function<void()> fn) {
    if (_fired) fn();
    else _listeners.push_back(std::move(fn));
  }

 private:
  bool _fired = false;
  std::vector<std::function<void()>> _listeners;
};

enum class LimitOutcome { finished, timedOut, aborted };

namespace with_limit_detail {

struct State {
  std::coroutine_handle<> waiter;
  bool done = false;
  LimitOutcome outcome = LimitOutcome::finished;
  std::exception_ptr error;
  std::unique_ptr<AppTimer> timer;

  void finish(LimitOutcome how) {
    if (done) return;
    done = true;
    outcome = how;
    if (timer) timer->stop();
    if (waiter) {
      auto w = waiter;
      QMetaObject::invokeMethod(QCoreApplication::instance(), [w] { w.resume(); },
                                Qt::QueuedConnection);
    }
  }
};

struct Await {
  std::shared_ptr<State> state;
  bool await_ready() const noexcept { return state->done; }
  void await_suspend(std::coroutine_handle<> w) noexcept { state->waiter = w; }
  void await_resume() const noexcept {}
};

inline QCoro::Task<void> Drive(QCoro::Task<void> task, std::shared_ptr<State> state) {
  try {
    co_await task;
    if (!state->done) state->finish(LimitOutcome::finished);
  } catch (...) {
    if (!state->done) {
      state->error = std::current_exception();
      state->finish(LimitOutcome::finished);
    }
  }
}

}  // namespace with_limit_detail

// Rethrows the task's error when it ended first. limitMs 0: no time limit. abort may be null.
inline QCoro::Task<LimitOutcome> WithLimit(Scheduler& scheduler, QCoro::Task<void> task,
                                           int limitMs, std::shared_ptr<AbortSignal> abort) {
  auto state = std::make_shared<with_limit_detail::State>();
  std::shared_ptr<with_limit_detail::State> shared = state;
  with_limit_detail::Drive(std::move(task), std::move(shared));
  if (!state->done && limitMs > 0) {
    state->timer = scheduler.createTimer();
    std::weak_ptr<with_limit_detail::State> weak = state;
    state->timer->start(limitMs, true, [weak] {
      if (auto s = weak.lock()) s->finish(LimitOutcome::timedOut);
    });
  }
  if (!state->done && abort) {
    std::weak_ptr<with_limit_detail::State> weak = state;
    abort->listen([weak] {
      if (auto s = weak.lock()) s->finish(LimitOutcome::aborted);
    });
  }
  with_limit_detail::Await waiting{state};
  co_await waiting;
  state->timer.reset();
  if (state->error) std::rethrow_exception(state->error);
  co_return state->outcome;
}
