/*
 * Seals and opens single AES-GCM messages through OpenSSL's EVP interface. The four public
 * functions pick the 128- or 256-bit cipher and pass their arguments on to Seal or Open, which
 * build a fresh context, feed it the associated data and then the text, and finish with the tag.
 * The context is freed on each return path, so calls share no state. A caller must not repeat a
 * nonce under the same key, since GCM then loses both secrecy and authentication.
 */
#include "platform/crypto/aes_gcm.h"

#include <climits>
#include <memory>

#include <openssl/evp.h>

namespace platform::crypto {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The EVP update calls take an int length, so a larger size is refused rather than cut by the
// cast.
bool Fits(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

bool Seal(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t nonce[kGcmNonceSize],
          const uint8_t* aad, size_t aadLen, const uint8_t* plain, size_t len,
          uint8_t* cipherOut, uint8_t tagOut[kGcmTagSize]) {
  if (!Fits(len) || !Fits(aadLen) || (len && (!plain || !cipherOut))) return false;
  Ctx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // Cipher first, then nonce length, then key and nonce: the length has to be settled before the
  // nonce is read.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce) != 1)
    return false;
  // A null output pointer marks the input as associated data, authenticated but not encrypted; it
  // must go in before the text.
  if (aadLen && EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad, static_cast<int>(aadLen)) != 1)
    return false;
  if (len && EVP_EncryptUpdate(ctx.get(), cipherOut, &n, plain, static_cast<int>(len)) != 1)
    return false;
  // GCM has no block padding, so Final adds no bytes, yet it must run before the tag can be read.
  uint8_t tail[16];
  if (EVP_EncryptFinal_ex(ctx.get(), tail, &n) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, tagOut) == 1;
}

bool Open(const EVP_CIPHER* algo, const uint8_t* key, const uint8_t nonce[kGcmNonceSize],
          const uint8_t* aad, size_t aadLen, const uint8_t* cipher, size_t len,
          const uint8_t tag[kGcmTagSize], uint8_t* plainOut) {
  if (!Fits(len) || !Fits(aadLen) || (len && (!cipher || !plainOut))) return false;
  Ctx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), algo, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, nonce) != 1)
    return false;
  if (aadLen && EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad, static_cast<int>(aadLen)) != 1)
    return false;
  // Plaintext is written here before the tag has been checked, so it counts for nothing until
  // Final succeeds.
  if (len && EVP_DecryptUpdate(ctx.get(), plainOut, &n, cipher, static_cast<int>(len)) != 1)
    return false;
  // The expected tag must be in place before Final, which does the comparison; the const_cast only
  // suits OpenSSL's void pointer parameter.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize,
                          const_cast<uint8_t*>(tag)) != 1)
    return false;
  uint8_t tail[16];
  return EVP_DecryptFinal_ex(ctx.get(), tail, &n) == 1;
}

}  // namespace

bool Aes128GcmSeal(const uint8_t key[kAes128KeySize], const uint8_t nonce[kGcmNonceSize],
                   const uint8_t* aad, size_t aadLen, const uint8_t* plain, size_t len,
                   uint8_t* cipherOut, uint8_t tagOut[kGcmTagSize]) {
  return Seal(EVP_aes_128_gcm(), key, nonce, aad, aadLen, plain, len, cipherOut, tagOut);
}

bool Aes128GcmOpen(const uint8_t key[kAes128KeySize], const uint8_t nonce[kGcmNonceSize],
                   const uint8_t* aad, size_t aadLen, const uint8_t* cipher, size_t len,
                   const uint8_t tag[kGcmTagSize], uint8_t* plainOut) {
  return Open(EVP_aes_128_gcm(), key, nonce, aad, aadLen, cipher, len, tag, plainOut);
}

bool Aes256GcmSeal(const uint8_t key[kAes256KeySize], const uint8_t nonce[kGcmNonceSize],
                   const uint8_t* aad, size_t aadLen, const uint8_t* plain, size_t len,
                   uint8_t* cipherOut, uint8_t tagOut[kGcmTagSize]) {
  return Seal(EVP_aes_256_gcm(), key, nonce, aad, aadLen, plain, len, cipherOut, tagOut);
}

bool Aes256GcmOpen(const uint8_t key[kAes256KeySize], const uint8_t nonce[kGcmNonceSize],
                   const uint8_t* aad, size_t aadLen, const uint8_t* cipher, size_t len,
                   const uint8_t tag[kGcmTagSize], uint8_t* plainOut) {
  return Open(EVP_aes_256_gcm(), key, nonce, aad, aadLen, cipher, len, tag, plainOut);
}

}  // namespace platform::crypto
