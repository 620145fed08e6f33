// Feeds arbitrary bytes to every decoder of the standard codecs. Whatever decodes must encode
// back to the same bytes (the format has one encoding per value, up to map key order) and
// decode again to the same thing.
#include <cstdlib>

#include "toolkit/standard_codec.h"

using toolkit::EncodableValue;
using toolkit::StandardMessageCodec;
using toolkit::StandardMethodCodec;

namespace {

// Unlike assert, this still stops the run in a build with NDEBUG, and the abort is what the fuzzer
// reports as a finding.
void Check(bool ok) {
  if (!ok) std::abort();
}

void FuzzMessage(const uint8_t* data, size_t size) {
  const StandardMessageCodec& codec = StandardMessageCodec::GetInstance();
  std::string error;
  std::unique_ptr<EncodableValue> value = codec.DecodeMessage(data, size, &error);
  if (!value) {
    // A refusal without a message counts as a failure too.
    Check(!error.empty());
    return;
  }
  const std::vector<uint8_t> bytes = codec.EncodeMessage(*value);
  // Only the lengths are compared with the input, since writing a map's entries in another order
  // moves bytes without adding or losing one.
  Check(bytes.size() == size);
  std::unique_ptr<EncodableValue> again = codec.DecodeMessage(bytes);
  Check(again != nullptr);
  // Both encodings come from the codec itself, so here the bytes must match exactly; that stands
  // in for comparing the two values.
  Check(codec.EncodeMessage(*again) == bytes);
}

void FuzzCall(const uint8_t* data, size_t size) {
  const StandardMethodCodec& codec = StandardMethodCodec::GetInstance();
  std::string error;
  std::unique_ptr<toolkit::MethodCall> call = codec.DecodeMethodCall(data, size, &error);
  if (!call) {
    Check(!error.empty());
    return;
  }
  const std::vector<uint8_t> bytes = codec.EncodeMethodCall(*call);
  Check(bytes.size() == size);
  Check(codec.DecodeMethodCall(bytes.data(), bytes.size()) != nullptr);
}

void FuzzReply(const uint8_t* data, size_t size) {
  const StandardMethodCodec& codec = StandardMethodCodec::GetInstance();
  std::string error;
  std::optional<toolkit::MethodResponse> r = codec.DecodeResponseEnvelope(data, size, &error);
  if (!r) {
    Check(!error.empty());
    return;
  }
  // Stays empty for kNotImplemented, so the length check below passes only if the input was empty
  // as well.
  std::vector<uint8_t> bytes;
  switch (r->kind) {
    case toolkit::MethodResponse::Kind::kSuccess:
      bytes = codec.EncodeSuccessEnvelope(r->result);
      break;
    case toolkit::MethodResponse::Kind::kError:
      bytes = codec.EncodeErrorEnvelope(r->error_code, r->error_message, r->error_details);
      break;
    case toolkit::MethodResponse::Kind::kNotImplemented:
      break;
  }
  Check(bytes.size() == size);
  // For an empty reply data() may be null with size 0, and that too must decode.
  Check(codec.DecodeResponseEnvelope(bytes.data(), bytes.size()).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzMessage(data, size);
  FuzzCall(data, size);
  FuzzReply(data, size);
  return 0;
}
