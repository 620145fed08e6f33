// Bytes from the system's preferred random generator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::crypto {

bool RandomBytes(uint8_t* out, size_t len);
// Overwrites secrets in a way the compiler cannot drop.
void SecureZero(void* p, size_t len);

}  // namespace platform::crypto
