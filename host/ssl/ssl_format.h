// Small text forms shared by the SSL tunnel's files.
#pragma once

#include <cstdint>
#include <string>

// "0x" and eight upper-case hex digits.
std::string FormatHex32(uint32_t code);
