// Bytes from the system's preferred random generator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/crypto/wipe.h"  // SecureZero, which callers of this header use

namespace platform::crypto {

bool RandomBytes(uint8_t* out, size_t len);

}  // namespace platform::crypto
