/*
 * Keeps one OpenSSL context with the AES-128 key schedule loaded and reuses it for many messages.
 * Set fixes the direction and must succeed before Seal or Open, each of which refuses a key set
 * for the other direction; Clear returns the object to unset. Each message changes the shared
 * context, so calls on one object must not overlap.
 */
#include "platform/crypto/aes_gcm_key.h"

#include <openssl/evp.h>

#include <climits>

namespace platform::crypto {
namespace {

bool Fits(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

}  // namespace

Aes128GcmKey::~Aes128GcmKey() { Clear(); }

void Aes128GcmKey::Clear() {
  EVP_CIPHER_CTX_free(ctx_);  // cleanses the key schedule
  ctx_ = nullptr;
}

bool Aes128GcmKey::Set(const uint8_t key[kAes128KeySize], bool encrypt) {
  // The old key goes first, so a failed Set leaves no previous key in use.
  Clear();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  const int ok = encrypt ? EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr)
                         : EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  // The nonce stays null here because each message brings its own; its length is fixed once, ahead
  // of the key.
  if (ok != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) != 1 ||
      (encrypt ? EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, nullptr)
               : EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, nullptr)) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return false;
  }
  // Stored only when fully set up, so IsSet does not report a half-made context.
  ctx_ = ctx;
  encrypt_ = encrypt;
  return true;
}

bool Aes128GcmKey::Seal(const uint8_t nonce[kGcmNonceSize], const uint8_t* aad, size_t aadLen,
                        const uint8_t* head, size_t headLen, const uint8_t* body, size_t len,
                        uint8_t* cipherOut, uint8_t tagOut[kGcmTagSize]) {
  if (!ctx_ || !encrypt_ || !Fits(aadLen) || !Fits(headLen) || !Fits(len)) return false;
  if ((headLen && !head) || (len && !body) || ((headLen || len) && !cipherOut)) return false;
  int n = 0;
  // Null cipher and key keep the stored schedule, while the new nonce starts a fresh message.
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) != 1) return false;
  if (aadLen && EVP_EncryptUpdate(ctx_, nullptr, &n, aad, static_cast<int>(aadLen)) != 1)
    return false;
  if (headLen && EVP_EncryptUpdate(ctx_, cipherOut, &n, head, static_cast<int>(headLen)) != 1)
    return false;
  // Head and body are one continuous stream: with headLen 5 and len 100 the body's output starts
  // at offset 5, and one tag covers all 105 bytes.
  if (len &&
      EVP_EncryptUpdate(ctx_, cipherOut + headLen, &n, body, static_cast<int>(len)) != 1)
    return false;
  uint8_t tail[16];
  if (EVP_EncryptFinal_ex(ctx_, tail, &n) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kGcmTagSize, tagOut) == 1;
}

bool Aes128GcmKey::Open(const uint8_t nonce[kGcmNonceSize], const uint8_t* aad, size_t aadLen,
                        const uint8_t* cipher, size_t len, const uint8_t tag[kGcmTagSize],
                        uint8_t* plainOut) {
  if (!ctx_ || encrypt_ || !Fits(aadLen) || !Fits(len) || (len && (!cipher || !plainOut)))
    return false;
  int n = 0;
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) != 1) return false;
  if (aadLen && EVP_DecryptUpdate(ctx_, nullptr, &n, aad, static_cast<int>(aadLen)) != 1)
    return false;
  if (len && EVP_DecryptUpdate(ctx_, plainOut, &n, cipher, static_cast<int>(len)) != 1)
    return false;
  // Final checks against this tag; what is already in plainOut stays unverified until it returns
  // 1.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, kGcmTagSize, const_cast<uint8_t*>(tag)) != 1)
    return false;
  uint8_t tail[16];
  return EVP_DecryptFinal_ex(ctx_, tail, &n) == 1;
}

}  // namespace platform::crypto
