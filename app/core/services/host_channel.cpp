/*
 * Sends method calls to the host and lets a coroutine wait for whichever outcome comes first: a
 * reply, the time limit or the closing of the channel. All of them go through CallState::complete,
 * which keeps the first and queues the resume. The state is shared by the reply callbacks and the
 * PendingCall, while the timer and the channel's list only watch it through weak pointers. Nothing
 * is locked, so callers, replies and timers must run on the application's thread, where the queued
 * resume runs.
 */
#include "app/core/services/host_channel.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "app/core/services/vpn_service.h"
#include "toolkit/method_result.h"
#include "toolkit/standard_codec.h"

// What one call's outcome and its waiting coroutine meet in. An empty reply means the call is
// still open; an empty waiter means nobody waits yet, or the waiter has been resumed or destroyed.
struct HostChannel::CallState {
  std::optional<HostReply> reply;
  std::coroutine_handle<> waiter;

  // The first outcome counts. The waiter resumes on the next event-loop turn, so neither the
  // messenger's delivery nor a timer's callback is on the stack when the caller goes on.
  static void complete(const std::shared_ptr<CallState>& state, HostReply reply) {
    if (state->reply) return;
    state->reply = std::move(reply);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [state] {
          // The handle is cleared before resuming, so a second queued resume finds nothing.
          // Resuming one coroutine twice would be undefined behaviour.
          if (auto h = std::exchange(state->waiter, {})) h.resume();
        },
        Qt::QueuedConnection);
  }
};

// A time-out returns quietly like a value, so a caller that sets a limit must check kind before it
// uses value.
void HostReply::throwIfError(const std::string& method) const {
  switch (kind) {
    case Kind::kValue:
    case Kind::kTimedOut:
      return;
    case Kind::kError:
      if (code == toolkit::StandardMethodCodec::kMalformedReplyCode) throw ChannelFormatError(message);
      throw ChannelError(code, message, details);
    case Kind::kNotImplemented:
      throw ChannelError("NOT_IMPLEMENTED",
                         QString::fromStdString("the host does not implement " + method));
    case Kind::kAbandoned:
      throw ChannelError("ABANDONED",
                         QString::fromStdString(method + " abandoned: the channel was closed"));
  }
}

HostChannel::PendingCall::PendingCall(std::shared_ptr<CallState> state,
                                      std::unique_ptr<AppTimer> timer)
    : _state(std::move(state)), _timer(std::move(timer)) {}

// Moving empties the source's _state, so the destructor of the moved-from object leaves the waiter
// alone.
HostChannel::PendingCall::PendingCall(PendingCall&&) noexcept = default;

HostChannel::PendingCall::~PendingCall() {
  // A frame destroyed while suspended must not be resumed later.
  if (_state) _state->waiter = {};
}

bool HostChannel::PendingCall::await_ready() const noexcept {
  // Even a finished call resumes through the event loop; see CallState::complete.
  return false;
}

void HostChannel::PendingCall::await_suspend(std::coroutine_handle<> waiter) noexcept {
  // Stored before the reply is checked, so whichever resume runs next can find it.
  _state->waiter = waiter;
  if (_state->reply) {
    // Completed before the await began (a closed channel): make sure a resume follows. Only one
    // of the queued resumes finds the waiter.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [state = _state] {
          if (auto h = std::exchange(state->waiter, {})) h.resume();
        },
        Qt::QueuedConnection);
  }
}

HostReply HostChannel::PendingCall::await_resume() {
  if (_timer) _timer->stop();
  return _state->reply ? *_state->reply : HostReply{HostReply::Kind::kAbandoned, {}, {}, {}, {}};
}

HostChannel::HostChannel(toolkit::BinaryMessenger* messenger, Scheduler& scheduler)
    : _channel(messenger, "com.kestrova/vpn"), _scheduler(scheduler) {}

// Waiters resume after the channel is gone: the queued resume holds only the call's state, never
// the channel.
HostChannel::~HostChannel() { close(); }

HostChannel::PendingCall HostChannel::invoke(const std::string& method,
                                             toolkit::EncodableValue arguments, int timeoutMs) {
  auto state = std::make_shared<CallState>();
  if (_closed) {
    CallState::complete(state, HostReply{HostReply::Kind::kAbandoned, {}, {}, {}, {}});
    return PendingCall(state, nullptr);
  }
  // Drops finished and vanished calls before adding one, so the list does not grow with each call
  // ever made.
  std::erase_if(_waiting, [](const std::weak_ptr<CallState>& w) {
    auto s = w.lock();
    return !s || s->reply;
  });
  _waiting.push_back(state);

  std::unique_ptr<AppTimer> timer;
  // Zero or less creates no timer, which is why await_resume tests _timer before stopping it.
  if (timeoutMs > 0) {
    timer = _scheduler.createTimer();
    timer->start(timeoutMs, true, [weak = std::weak_ptr<CallState>(state)] {
      if (auto s = weak.lock()) CallState::complete(s, HostReply{HostReply::Kind::kTimedOut, {}, {}, {}, {}});
    });
  }
  // The reply callbacks hold the state, so a late reply lands in a finished call and is dropped.
  _channel.InvokeMethod(
      method, std::make_unique<toolkit::EncodableValue>(std::move(arguments)),
      std::make_unique<toolkit::MethodResultFunctions>(
          [state](const toolkit::EncodableValue& value) {
            CallState::complete(state, HostReply{HostReply::Kind::kValue, value, {}, {}, {}});
          },
          [state](const std::string& code, const std::string& message,
                  const toolkit::EncodableValue& details) {
            // Only a text is kept from the details; any other type becomes an empty string.
            const auto* text = std::get_if<std::string>(&details);
            CallState::complete(state, HostReply{HostReply::Kind::kError, {},
                                                 QString::fromStdString(code),
                                                 QString::fromStdString(message),
                                                 text ? QString::fromStdString(*text) : QString()});
          },
          [state] {
            CallState::complete(state, HostReply{HostReply::Kind::kNotImplemented, {}, {}, {}, {}});
          }));
  return PendingCall(state, std::move(timer));
}

void HostChannel::close() {
  _closed = true;
  // Completing a call only stores the outcome and queues the resume, so no caller's code runs
  // inside this loop. A second close finds an empty list and does nothing.
  auto waiting = std::move(_waiting);
  _waiting.clear();
  for (auto& w : waiting) {
    if (auto s = w.lock()) CallState::complete(s, HostReply{HostReply::Kind::kAbandoned, {}, {}, {}, {}});
  }
}
