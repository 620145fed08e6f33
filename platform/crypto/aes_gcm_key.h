// AES-128-GCM with one key kept ready for many messages: the key schedule is made once, each
// message only sets its nonce. For a record layer that seals or opens every packet.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/crypto/aes_gcm.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace platform::crypto {

class Aes128GcmKey {
 public:
  Aes128GcmKey() = default;
  ~Aes128GcmKey();
  Aes128GcmKey(const Aes128GcmKey&) = delete;
  Aes128GcmKey& operator=(const Aes128GcmKey&) = delete;

  // False when the context cannot be made; the key is then unset.
  bool Set(const uint8_t key[kAes128KeySize], bool encrypt);
  // Frees the context and with it the key schedule.
  void Clear();
  bool IsSet() const { return ctx_ != nullptr; }

  // The plaintext is `head` (headLen bytes, may be 0) followed by `body`; cipherOut receives
  // headLen + len bytes in that order.
  bool Seal(const uint8_t nonce[kGcmNonceSize], const uint8_t* aad, size_t aadLen,
            const uint8_t* head, size_t headLen, const uint8_t* body, size_t len,
            uint8_t* cipherOut, uint8_t tagOut[kGcmTagSize]);
  // False when the tag does not match; plainOut then holds no usable data.
  bool Open(const uint8_t nonce[kGcmNonceSize], const uint8_t* aad, size_t aadLen,
            const uint8_t* cipher, size_t len, const uint8_t tag[kGcmTagSize],
            uint8_t* plainOut);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool encrypt_ = true;
};

}  // namespace platform::crypto
