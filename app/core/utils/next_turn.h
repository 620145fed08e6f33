// co_await NextTurn{}: resumes from a fresh turn of the event loop, so work started without
// being awaited runs after its caller has returned, as a store read would.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <coroutine>

struct NextTurn {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter) const {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
  }
  void await_resume() const noexcept {}
};
