/*
 * Turns method calls and their replies into bytes and back, leaving the encoding of each value to
 * StandardMessageCodec. A call is two values in a row, the name and then the arguments. A reply
 * starts with one byte that picks success, followed by one value, or error, followed by three; a
 * reply of zero length means not implemented. The decoders move one offset through the buffer,
 * stop at the first failure and reject input that has bytes left over.
 */
#include "toolkit/standard_codec.h"

namespace toolkit {
namespace {

constexpr uint8_t kSuccessEnvelope = 0x00;
constexpr uint8_t kErrorEnvelope = 0x01;

const StandardMessageCodec& Values() { return StandardMessageCodec::GetInstance(); }

// Returns false so that callers can report and bail out in one statement; a null error just drops
// the text.
bool Fail(std::string* error, const std::string& what) {
  if (error) *error = what;
  return false;
}

bool ReadString(const uint8_t* data, size_t size, size_t* offset, const char* what,
                std::string* out, std::string* error) {
  // ReadValue moves the offset, so the start is kept for the error text: a non-string code in an
  // error envelope is reported at byte 1, where it begins.
  const size_t start = *offset;
  EncodableValue value;
  if (!Values().ReadValue(data, size, offset, &value, error)) return false;
  std::string* s = std::get_if<std::string>(&value);
  if (!s) return Fail(error, std::string(what) + " is not a string at byte " + std::to_string(start));
  *out = std::move(*s);
  return true;
}

// With size 12 and offset 9, the text is "3 trailing bytes at byte 9".
bool ExpectEnd(size_t size, size_t offset, std::string* error) {
  if (offset == size) return true;
  return Fail(error, std::to_string(size - offset) + " trailing bytes at byte " +
                         std::to_string(offset));
}

}  // namespace

const StandardMethodCodec& StandardMethodCodec::GetInstance() {
  static const StandardMethodCodec codec;
  return codec;
}

std::vector<uint8_t> StandardMethodCodec::EncodeMethodCall(const MethodCall& call) const {
  std::vector<uint8_t> out;
  Values().WriteValue(EncodableValue(call.method_name()), &out);
  // Must follow the name, as DecodeMethodCall reads in that order. The arguments pointer is
  // dereferenced unchecked, so it must not be null.
  Values().WriteValue(*call.arguments(), &out);
  return out;
}

std::unique_ptr<MethodCall> StandardMethodCodec::DecodeMethodCall(const uint8_t* data, size_t size,
                                                                  std::string* error) const {
  size_t offset = 0;
  std::string method;
  if (!ReadString(data, size, &offset, "method name", &method, error)) return nullptr;
  auto arguments = std::make_unique<EncodableValue>();
  if (!Values().ReadValue(data, size, &offset, arguments.get(), error)) return nullptr;
  if (!ExpectEnd(size, offset, error)) return nullptr;
  return std::make_unique<MethodCall>(std::move(method), std::move(arguments));
}

std::vector<uint8_t> StandardMethodCodec::EncodeSuccessEnvelope(const EncodableValue& result) const {
  std::vector<uint8_t> out{kSuccessEnvelope};
  Values().WriteValue(result, &out);
  return out;
}

std::vector<uint8_t> StandardMethodCodec::EncodeErrorEnvelope(const std::string& code,
                                                              const std::string& message,
                                                              const EncodableValue& details) const {
  std::vector<uint8_t> out{kErrorEnvelope};
  Values().WriteValue(EncodableValue(code), &out);
  Values().WriteValue(EncodableValue(message), &out);
  Values().WriteValue(details, &out);
  return out;
}

std::optional<MethodResponse> StandardMethodCodec::DecodeResponseEnvelope(
    const uint8_t* data, size_t size, std::string* error) const {
  MethodResponse response;
  if (size == 0) return response;  // not implemented
  size_t offset = 1;
  if (data[0] == kSuccessEnvelope) {
    response.kind = MethodResponse::Kind::kSuccess;
    if (!Values().ReadValue(data, size, &offset, &response.result, error)) return std::nullopt;
  } else if (data[0] == kErrorEnvelope) {
    response.kind = MethodResponse::Kind::kError;
    // The || chain reads in the order EncodeErrorEnvelope writes and stops at the first failure,
    // so error keeps the text of the value that failed.
    if (!ReadString(data, size, &offset, "error code", &response.error_code, error) ||
        !ReadString(data, size, &offset, "error message", &response.error_message, error) ||
        !Values().ReadValue(data, size, &offset, &response.error_details, error)) {
      return std::nullopt;
    }
  } else {
    Fail(error, "unknown reply kind " + std::to_string(data[0]));
    return std::nullopt;
  }
  if (!ExpectEnd(size, offset, error)) return std::nullopt;
  return response;
}

bool StandardMethodCodec::DecodeAndProcessResponseEnvelope(const uint8_t* data, size_t size,
                                                           MethodResult* result) const {
  std::string error;
  std::optional<MethodResponse> response = DecodeResponseEnvelope(data, size, &error);
  if (!response) {
    // A reply that can't be decoded still reaches the handler, as an error, so its caller isn't
    // left waiting.
    if (result) result->Error(kMalformedReplyCode, "malformed reply: " + error);
    return false;
  }
  // Checked only after decoding, so a malformed reply returns false even when there is no handler.
  if (!result) return true;
  switch (response->kind) {
    case MethodResponse::Kind::kSuccess:
      result->Success(response->result);
      break;
    case MethodResponse::Kind::kError:
      result->Error(response->error_code, response->error_message, response->error_details);
      break;
    case MethodResponse::Kind::kNotImplemented:
      result->NotImplemented();
      break;
  }
  return true;
}

}  // namespace toolkit
