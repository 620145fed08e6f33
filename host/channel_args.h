// Readers for the argument maps of the channel. A value of another type is never converted:
// the reader's default stands instead.
#pragma once

#include <string>
#include <vector>

#include "toolkit/encodable_value.h"

std::string ArgString(const toolkit::EncodableMap& map, const std::string& key);
// A 64-bit value gives its low 32 bits.
int ArgInt(const toolkit::EncodableMap& map, const std::string& key, int def);
bool ArgBool(const toolkit::EncodableMap& map, const std::string& key, bool def);
// The list's string elements in order; other elements are skipped.
std::vector<std::string> ArgStringList(const toolkit::EncodableMap& map, const std::string& key);
