/*
 * Makes X25519 key pairs and derives public keys through OpenSSL's EVP_PKEY objects, copying the
 * raw 32-byte values into the caller's arrays. Smart pointers free the OpenSSL objects on each
 * return path.
 */
#include "platform/crypto/x25519.h"

#include <openssl/evp.h>

#include <memory>

#include "platform/crypto/wipe.h"

namespace platform::crypto {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

bool RawPublic(EVP_PKEY* key, X25519Key* public_key) {
  // Goes in as the buffer's size and comes back as the bytes written, so a short result counts as
  // failure.
  size_t len = public_key->size();
  return EVP_PKEY_get_raw_public_key(key, public_key->data(), &len) == 1 &&
         len == public_key->size();
}

}  // namespace

bool X25519GenerateKeyPair(X25519Key* private_key, X25519Key* public_key) {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return false;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &raw) != 1) return false;
  // Owned from here on, so the returns below free it.
  Pkey key(raw);
  size_t len = private_key->size();
  if (EVP_PKEY_get_raw_private_key(key.get(), private_key->data(), &len) != 1 ||
      len != private_key->size() || !RawPublic(key.get(), public_key)) {
    // The private key may already be copied out when the public one fails, so a failed call wipes
    // it.
    WipeSecret(*private_key);
    return false;
  }
  return true;
}

bool X25519PublicFromPrivate(const X25519Key& private_key, X25519Key* public_key) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                        private_key.size()));
  // A failed import leaves key null, and RawPublic is then not called.
  return key && RawPublic(key.get(), public_key);
}

}  // namespace platform::crypto
