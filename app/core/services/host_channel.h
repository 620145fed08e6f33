// One method call to the host, awaited on the event loop, with an optional limit on our own
// timer. Every awaiting coroutine is resumed from a fresh event-loop turn, never from inside the
// channel's reply or the timer's callback.
#pragma once

#include <QString>
#include <coroutine>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/utils/scheduler.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/encodable_value.h"
#include "toolkit/method_channel.h"

struct HostReply {
  enum class Kind {
    kValue,           // the host answered with `value`
    kError,           // an error reply: code, message, details
    kNotImplemented,  // the host does not know the method
    kTimedOut,        // our limit passed first
    kAbandoned,       // the channel client was disposed first
  };
  Kind kind = Kind::kValue;
  toolkit::EncodableValue value;
  QString code, message, details;

  bool isValue() const { return kind == Kind::kValue; }
  // Raises the reply's error as ChannelError (or ChannelFormatError for a reply that did not
  // decode); does nothing for a value. Time-outs are the caller's to handle.
  void throwIfError(const std::string& method) const;
};

class HostChannel {
 public:
  struct CallState;

  class PendingCall {
   public:
    explicit PendingCall(std::shared_ptr<CallState> state, std::unique_ptr<AppTimer> timer);
    PendingCall(PendingCall&&) noexcept;
    ~PendingCall();
    bool await_ready() const noexcept;
    void await_suspend(std::coroutine_handle<> waiter) noexcept;
    HostReply await_resume();

   private:
    std::shared_ptr<CallState> _state;
    std::unique_ptr<AppTimer> _timer;
  };

  HostChannel(toolkit::BinaryMessenger* messenger, Scheduler& scheduler);
  ~HostChannel();
  HostChannel(const HostChannel&) = delete;
  HostChannel& operator=(const HostChannel&) = delete;

  // Sends the call at once; co_await the result. timeoutMs 0 waits for the reply however long.
  // After close() the call is not sent and ends as abandoned.
  PendingCall invoke(const std::string& method, toolkit::EncodableValue arguments,
                     int timeoutMs);

  // Ends every call still waiting as abandoned (their replies go nowhere) and refuses new ones.
  void close();
  bool closed() const { return _closed; }

 private:
  toolkit::MethodChannel _channel;
  Scheduler& _scheduler;
  std::vector<std::weak_ptr<CallState>> _waiting;
  bool _closed = false;
};
