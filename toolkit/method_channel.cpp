/*
 * Carries method calls over a byte messenger in both directions. InvokeMethod encodes a call and
 * sends it under the channel's name; on the other end the function registered by
 * SetMethodCallHandler decodes it and gives the handler a ReplyResult, whose answer travels back
 * as an encoded envelope. The sender's callback then decodes that envelope into the caller's
 * MethodResult.
 */
#include "toolkit/method_channel.h"

namespace toolkit {
namespace {

// The host's side of one call: each answer becomes an envelope handed to the messenger's reply.
class ReplyResult final : public MethodResult {
 public:
  ReplyResult(const StandardMethodCodec* codec, BinaryMessenger::BinaryReply reply,
              std::string method)
      : codec_(codec), reply_(std::move(reply)), method_(std::move(method)) {}

  // The check has to sit in this destructor: by the time the base one runs, the overrides that
  // Error reaches are already gone.
  ~ReplyResult() override {
    // Dropped without an answer: tell the caller instead of leaving it waiting for ever.
    if (!answered()) Error(MethodChannel::kNoReplyCode, "no reply to " + method_);
  }

 protected:
  void SuccessInternal(const EncodableValue& result) override {
    Send(codec_->EncodeSuccessEnvelope(result));
  }
  void ErrorInternal(const std::string& code, const std::string& message,
                     const EncodableValue& details) override {
    Send(codec_->EncodeErrorEnvelope(code, message, details));
  }
  void NotImplementedInternal() override { Send(codec_->EncodeNotImplementedEnvelope()); }

 private:
  // The base class lets one answer through, so this runs at most once; clearing reply_ frees what
  // it captured without waiting for the result's deletion.
  void Send(const std::vector<uint8_t>& bytes) {
    if (reply_) reply_(bytes.data(), bytes.size());
    reply_ = nullptr;
  }

  const StandardMethodCodec* codec_;
  BinaryMessenger::BinaryReply reply_;
  std::string method_;
};

}  // namespace

MethodChannel::MethodChannel(BinaryMessenger* messenger, std::string name,
                             const StandardMethodCodec* codec)
    : messenger_(messenger), name_(std::move(name)), codec_(codec) {}

void MethodChannel::SetMethodCallHandler(MethodCallHandler handler) {
  if (!handler) {
    messenger_->SetMessageHandler(name_, nullptr);
    return;
  }
  // Captures the codec and the handler but not the channel, so a registered handler does not
  // depend on the channel object staying alive.
  messenger_->SetMessageHandler(
      name_, [codec = codec_, handler = std::move(handler)](
                 const uint8_t* message, size_t size, BinaryMessenger::BinaryReply reply) {
        std::string error;
        std::unique_ptr<MethodCall> call = codec->DecodeMethodCall(message, size, &error);
        if (!call) {
          std::vector<uint8_t> bytes =
              codec->EncodeErrorEnvelope(kMalformedCallCode, "malformed call: " + error);
          if (reply) reply(bytes.data(), bytes.size());
          return;
        }
        handler(*call, std::make_unique<ReplyResult>(codec, std::move(reply), call->method_name()));
      });
}

void MethodChannel::InvokeMethod(const std::string& method,
                                 std::unique_ptr<EncodableValue> arguments,
                                 std::unique_ptr<MethodResult> result) {
  MethodCall call(method, std::move(arguments));
  std::vector<uint8_t> bytes = codec_->EncodeMethodCall(call);
  if (!result) {
    messenger_->Send(name_, bytes.data(), bytes.size());
    return;
  }
  // std::function needs a copyable callable, so the unique_ptr becomes a shared_ptr; the result
  // lives as long as a copy of the callback does.
  std::shared_ptr<MethodResult> shared(std::move(result));
  messenger_->Send(name_, bytes.data(), bytes.size(),
                   [codec = codec_, shared](const uint8_t* reply, size_t size) {
                     codec->DecodeAndProcessResponseEnvelope(reply, size, shared.get());
                   });
}

}  // namespace toolkit
