// WireGuard keys as text: 44 characters of standard Base64 for 32 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>

using WgKey = std::array<uint8_t, 32>;

// Fills `key` only from a text of exactly 32 bytes; `err` (when given) gets the user's text.
bool DecodeKeyBase64(const std::string& text, WgKey* key, std::string* err);
bool EncodeKeyBase64(const WgKey& key, std::string* text);
