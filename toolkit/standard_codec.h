#pragma once

// The standard codecs: values, method calls and reply envelopes as bytes.
//
// Wire format (all multi-byte numbers little-endian, no alignment or padding):
//
//   value   := tag payload
//     tag 0x00 null      no payload
//     tag 0x01 false     no payload
//     tag 0x02 true      no payload
//     tag 0x03 int32     4 bytes, two's complement
//     tag 0x04 int64     8 bytes, two's complement
//     tag 0x05 double    8 bytes, the IEEE 754 binary64 bit pattern (NaNs kept bit for bit)
//     tag 0x06 string    size, then size bytes of UTF-8 (not checked)
//     tag 0x07 bytes     size, then size bytes
//     tag 0x08 list      count, then count values
//     tag 0x09 map       count, then count entries; entry := size, key bytes (UTF-8), value
//   size, count := unsigned LEB128 varint: 7 bits a byte, low group first, high bit set on all
//                  but the last byte; shortest form only, at most 5 bytes, value below 2^32.
//
//   message         := exactly one value; nothing may follow it.
//   method call     := a string value (the method name), then one value (the arguments, null
//                      when there are none); nothing may follow.
//   success reply   := 0x00, then the result value.
//   error reply     := 0x01, then three values: code (string), message (string), details.
//   not implemented := zero bytes.
//
// Map keys are unique. The encoder writes them in ascending byte order; the decoder accepts
// any order and refuses a repeated key. Lists and maps nest at most kMaxDepth deep, and no
// string, byte list, list or map may reach 2^32 bytes or items: values beyond these limits
// cannot be sent.
//
// Decoding never trusts the input: a truncated, oversized or wrongly tagged input, a size or
// count larger than the bytes left, nesting deeper than kMaxDepth or bytes after the end all
// fail with a text saying what and where (byte offset). Memory used stays proportional to the
// input's size.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/encodable_value.h"
#include "toolkit/method_call.h"
#include "toolkit/method_result.h"

namespace toolkit {

class StandardMessageCodec {
 public:
  static constexpr int kMaxDepth = 64;

  static const StandardMessageCodec& GetInstance();

  std::vector<uint8_t> EncodeMessage(const EncodableValue& value) const;
  // Null on malformed input, with the reason in *error when given.
  std::unique_ptr<EncodableValue> DecodeMessage(const uint8_t* data, size_t size,
                                                std::string* error = nullptr) const;
  std::unique_ptr<EncodableValue> DecodeMessage(const std::vector<uint8_t>& bytes,
                                                std::string* error = nullptr) const {
    return DecodeMessage(bytes.data(), bytes.size(), error);
  }

  // Building blocks for the method codec: append one value; read one value at *offset and
  // advance it (false with *error set on malformed input).
  void WriteValue(const EncodableValue& value, std::vector<uint8_t>* out) const;
  bool ReadValue(const uint8_t* data, size_t size, size_t* offset, EncodableValue* out,
                 std::string* error) const;
};

// A decoded reply envelope.
struct MethodResponse {
  enum class Kind { kSuccess, kError, kNotImplemented };
  Kind kind = Kind::kNotImplemented;
  EncodableValue result;  // kSuccess
  std::string error_code;  // kError
  std::string error_message;
  EncodableValue error_details;
};

class StandardMethodCodec {
 public:
  static const StandardMethodCodec& GetInstance();

  std::vector<uint8_t> EncodeMethodCall(const MethodCall& call) const;
  // Null on malformed input, with the reason in *error when given.
  std::unique_ptr<MethodCall> DecodeMethodCall(const uint8_t* data, size_t size,
                                               std::string* error = nullptr) const;

  std::vector<uint8_t> EncodeSuccessEnvelope(const EncodableValue& result = EncodableValue()) const;
  std::vector<uint8_t> EncodeErrorEnvelope(const std::string& code, const std::string& message = "",
                                           const EncodableValue& details = EncodableValue()) const;
  std::vector<uint8_t> EncodeNotImplementedEnvelope() const { return {}; }

  // Empty on malformed input, with the reason in *error when given.
  std::optional<MethodResponse> DecodeResponseEnvelope(const uint8_t* data, size_t size,
                                                       std::string* error = nullptr) const;
  // Decodes a reply and answers result with it. A malformed reply answers the error
  // kMalformedReplyCode with the reason as its message, and returns false.
  bool DecodeAndProcessResponseEnvelope(const uint8_t* data, size_t size,
                                        MethodResult* result) const;

  static constexpr const char* kMalformedReplyCode = "MALFORMED_REPLY";
};

}  // namespace toolkit
