/*
 * Fills a buffer from OpenSSL's RAND_bytes; a zero length succeeds even with a null pointer.
 */
#include "platform/crypto/random.h"

#include <climits>

#include <openssl/rand.h>

namespace platform::crypto {

bool RandomBytes(uint8_t* out, size_t len) {
  if (len == 0) return true;
  if (!out || len > static_cast<size_t>(INT_MAX)) return false;
  return RAND_bytes(out, static_cast<int>(len)) == 1;
}

}  // namespace platform::crypto
