// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding, no line breaks).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::crypto {

std::string Base64Encode(std::span<const uint8_t> bytes);

// Strict: the length is a multiple of four, padding only at the end, nothing outside the
// alphabet (no blanks or line breaks). False leaves `out` empty.
bool Base64Decode(std::string_view text, std::vector<uint8_t>* out);

}  // namespace platform::crypto
