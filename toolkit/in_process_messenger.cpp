#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "toolkit/binary_messenger.h"

namespace toolkit {

struct InProcessMessenger::State {
  struct Pending {
    std::string channel;
    std::vector<uint8_t> bytes;
    BinaryReply reply;
  };

  std::mutex mutex;
  TaskRunner* runner;  // null once the messenger is gone
  std::map<std::string, BinaryMessageHandler> handlers;
  std::deque<Pending> inbox;

  // Touched only on the platform thread.
  bool dispatching = false;
  size_t deferred = 0;

  explicit State(TaskRunner* platform) : runner(platform) {}
};

namespace {

using State = InProcessMessenger::State;

// The reply handed to a handler: it counts once, copies the bytes and delivers them to the
// sender's callback by a task on the platform thread.
BinaryMessenger::BinaryReply MakeReply(const std::shared_ptr<State>& state,
                                       BinaryMessenger::BinaryReply callback) {
  if (!callback) return [](const uint8_t*, size_t) {};
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto slot = std::make_shared<BinaryMessenger::BinaryReply>(std::move(callback));
  return [state, once, slot](const uint8_t* data, size_t size) {
    if (once->exchange(true)) return;
    std::vector<uint8_t> bytes(data, data + size);
    auto deliver = [state, callback = std::move(*slot), bytes = std::move(bytes)] {
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (!state->runner) return;
      }
      callback(bytes.data(), bytes.size());
    };
    // Posting under the lock keeps the runner from being released in between.
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->runner) state->runner->PostTask(std::move(deliver));
  };
}

void DispatchOne(const std::shared_ptr<State>& state) {
  if (state->dispatching) {
    // A nested event loop inside a handler: the outer dispatch picks this message up later,
    // so the handler is never re-entered.
    ++state->deferred;
    return;
  }
  State::Pending message;
  BinaryMessenger::BinaryMessageHandler handler;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (!state->runner || state->inbox.empty()) return;
    message = std::move(state->inbox.front());
    state->inbox.pop_front();
    auto it = state->handlers.find(message.channel);
    if (it != state->handlers.end()) handler = it->second;
  }
  BinaryMessenger::BinaryReply reply = MakeReply(state, std::move(message.reply));
  state->dispatching = true;
  if (handler) {
    handler(message.bytes.data(), message.bytes.size(), std::move(reply));
  } else {
    reply(nullptr, 0);
  }
  state->dispatching = false;

  std::lock_guard<std::mutex> lock(state->mutex);
  for (; state->deferred > 0; --state->deferred) {
    if (state->runner) state->runner->PostTask([state] { DispatchOne(state); });
  }
}

}  // namespace

InProcessMessenger::InProcessMessenger(TaskRunner* platform)
    : state_(std::make_shared<State>(platform)) {}

InProcessMessenger::~InProcessMessenger() {
  std::map<std::string, BinaryMessageHandler> handlers;
  std::deque<State::Pending> inbox;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->runner = nullptr;
    handlers.swap(state_->handlers);
    inbox.swap(state_->inbox);
  }
  // Released outside the lock: their destructors may call back into messengers.
}

void InProcessMessenger::Send(const std::string& channel, const uint8_t* message, size_t size,
                              BinaryReply reply) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->runner) return;
  state_->inbox.push_back({channel, std::vector<uint8_t>(message, message + size), std::move(reply)});
  state_->runner->PostTask([state = state_] { DispatchOne(state); });
}

void InProcessMessenger::SetMessageHandler(const std::string& channel,
                                           BinaryMessageHandler handler) {
  BinaryMessageHandler old;
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->handlers.find(channel);
  if (it != state_->handlers.end()) old = std::move(it->second);
  if (handler) {
    state_->handlers[channel] = std::move(handler);
  } else if (it != state_->handlers.end()) {
    state_->handlers.erase(it);
  }
}

}  // namespace toolkit
