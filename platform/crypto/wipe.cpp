/*
 * Overwrites secrets through OPENSSL_cleanse, skipping null or empty buffers.
 */
#include "platform/crypto/wipe.h"

#include <openssl/crypto.h>

namespace platform::crypto {

void SecureZero(void* p, size_t len) {
  if (p && len) OPENSSL_cleanse(p, len);
}

void WipeSecret(std::string& s) {
  // Must precede clear(), after which size() is 0 and nothing would be overwritten.
  SecureZero(s.data(), s.size());
  s.clear();
}

void WipeSecret(std::span<uint8_t> bytes) { SecureZero(bytes.data(), bytes.size()); }

void WipeSecret(std::span<char> bytes) { SecureZero(bytes.data(), bytes.size()); }

}  // namespace platform::crypto
