// Secrets leave memory through these: the bytes are overwritten in a way the compiler cannot
// drop, so no copy of a key, cookie or password outlives its use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace platform::crypto {

void SecureZero(void* p, size_t len);
// Overwritten, then emptied.
void WipeSecret(std::string& s);
// Overwritten in place; the size stays.
void WipeSecret(std::span<uint8_t> bytes);
void WipeSecret(std::span<char> bytes);

}  // namespace platform::crypto
