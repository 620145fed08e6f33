// SHA-256 and HMAC-SHA-256 on OpenSSL's EVP layer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::crypto {

inline constexpr size_t kSha256Size = 32;

bool Sha256(const uint8_t* data, size_t len, uint8_t out[kSha256Size]);
bool HmacSha256(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t len,
                uint8_t out[kSha256Size]);

}  // namespace platform::crypto
