#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "toolkit/task_runner.h"

namespace toolkit {

// Carries encoded messages between the two ends of named channels.
class BinaryMessenger {
 public:
  // Called with the reply bytes; an empty reply means the other end did not handle the message.
  using BinaryReply = std::function<void(const uint8_t* reply, size_t size)>;
  using BinaryMessageHandler =
      std::function<void(const uint8_t* message, size_t size, BinaryReply reply)>;

  virtual ~BinaryMessenger() = default;
  // The bytes are copied before Send returns. reply may be empty when no answer is wanted.
  virtual void Send(const std::string& channel, const uint8_t* message, size_t size,
                    BinaryReply reply = nullptr) = 0;
  // An empty handler removes the channel's handler.
  virtual void SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) = 0;
};

// Both ends in one process. Every message is handed to its channel's handler by a task on the
// platform runner, one message at a time in the order sent, never on the sender's stack. The
// handler's reply may be called from any thread, at most once counts, it never blocks; its bytes
// are copied and delivered to the sender's callback by another task on the platform runner. A
// channel without a handler gets an empty reply. The runner must outlive the messenger; replies
// that arrive after the messenger is gone are dropped.
class InProcessMessenger : public BinaryMessenger {
 public:
  explicit InProcessMessenger(TaskRunner* platform);
  ~InProcessMessenger() override;
  InProcessMessenger(const InProcessMessenger&) = delete;
  InProcessMessenger& operator=(const InProcessMessenger&) = delete;

  void Send(const std::string& channel, const uint8_t* message, size_t size,
            BinaryReply reply = nullptr) override;
  void SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace toolkit
