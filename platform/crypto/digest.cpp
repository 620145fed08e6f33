/*
 * Computes SHA-256 and HMAC-SHA-256 in one call each, succeeding when OpenSSL does and reports
 * exactly 32 bytes.
 */
#include "platform/crypto/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace platform::crypto {

bool Sha256(const uint8_t* data, size_t len, uint8_t out[kSha256Size]) {
  unsigned int outLen = 0;
  // Gives empty input a valid address; null data must come with len 0.
  static const uint8_t kEmpty = 0;
  return EVP_Digest(data ? data : &kEmpty, len, out, &outLen, EVP_sha256(), nullptr) == 1 &&
         outLen == kSha256Size;
}

bool HmacSha256(const uint8_t* key, size_t keyLen, const uint8_t* data, size_t len,
                uint8_t out[kSha256Size]) {
  static const uint8_t kEmpty = 0;
  unsigned int outLen = 0;
  // OpenSSL's HMAC setup can read a null key as "keep the earlier one", so an empty key gets a
  // real address.
  const uint8_t* r = HMAC(EVP_sha256(), key ? key : &kEmpty, static_cast<int>(keyLen),
                          data ? data : &kEmpty, len, out, &outLen);
  return r != nullptr && outLen == kSha256Size;
}

}  // namespace platform::crypto
