// One-shot AES-GCM (128- and 256-bit keys) with a 12-byte nonce and a 16-byte tag. No state
// survives a call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::crypto {

inline constexpr size_t kAes128KeySize = 16;
inline constexpr size_t kAes256KeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// cipherOut receives len bytes; it may equal plain.
bool Aes128GcmSeal(const uint8_t key[kAes128KeySize], const uint8_t nonce[kGcmNonceSize],
                   const uint8_t* aad, size_t aadLen, const uint8_t* plain, size_t len,
                   uint8_t* cipherOut, uint8_t tagOut[kGcmTagSize]);
// False when the tag does not match; plainOut then holds no usable data.
bool Aes128GcmOpen(const uint8_t key[kAes128KeySize], const uint8_t nonce[kGcmNonceSize],
                   const uint8_t* aad, size_t aadLen, const uint8_t* cipher, size_t len,
                   const uint8_t tag[kGcmTagSize], uint8_t* plainOut);

bool Aes256GcmSeal(const uint8_t key[kAes256KeySize], const uint8_t nonce[kGcmNonceSize],
                   const uint8_t* aad, size_t aadLen, const uint8_t* plain, size_t len,
                   uint8_t* cipherOut, uint8_t tagOut[kGcmTagSize]);
bool Aes256GcmOpen(const uint8_t key[kAes256KeySize], const uint8_t nonce[kGcmNonceSize],
                   const uint8_t* aad, size_t aadLen, const uint8_t* cipher, size_t len,
                   const uint8_t tag[kGcmTagSize], uint8_t* plainOut);

}  // namespace platform::crypto
