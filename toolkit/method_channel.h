#pragma once

#include <functional>
#include <memory>
#include <string>

#include "toolkit/binary_messenger.h"
#include "toolkit/encodable_value.h"
#include "toolkit/method_call.h"
#include "toolkit/method_result.h"
#include "toolkit/standard_codec.h"

namespace toolkit {

// A named channel of method calls over a messenger, used by both ends: the host sets a handler,
// the app invokes methods. The messenger and the codec must outlive the channel.
class MethodChannel {
 public:
  using MethodCallHandler =
      std::function<void(const MethodCall& call, std::unique_ptr<MethodResult> result)>;

  MethodChannel(BinaryMessenger* messenger, std::string name,
                const StandardMethodCodec* codec = &StandardMethodCodec::GetInstance());
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  const std::string& name() const { return name_; }

  // Host side. The handler runs on the messenger's platform thread; the result may be kept and
  // answered later from any thread. A call the handler drops unanswered gets the error
  // kNoReplyCode, so the caller always hears back. Bytes that do not decode as a call get the
  // error kMalformedCallCode. An empty handler removes it: calls then get not-implemented.
  void SetMethodCallHandler(MethodCallHandler handler);

  // App side. The answer reaches result on the platform thread; result may be null when no
  // answer is wanted.
  void InvokeMethod(const std::string& method, std::unique_ptr<EncodableValue> arguments,
                    std::unique_ptr<MethodResult> result = nullptr);

  static constexpr const char* kNoReplyCode = "NO_REPLY";
  static constexpr const char* kMalformedCallCode = "MALFORMED_CALL";

 private:
  BinaryMessenger* messenger_;
  std::string name_;
  const StandardMethodCodec* codec_;
};

}  // namespace toolkit
