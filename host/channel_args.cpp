/*
 * Each reader fetches the key through Find and copies the value out only when the stored
 * alternative is one it accepts. A missing key and a value of the wrong type give the same
 * fallback, so a caller cannot tell the two apart.
 */
#include "host/channel_args.h"

#include <cstdint>

namespace {

const toolkit::EncodableValue* Find(const toolkit::EncodableMap& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

std::string ArgString(const toolkit::EncodableMap& map, const std::string& key) {
  const auto* v = Find(map, key);
  if (!v) return {};
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  return {};
}

int ArgInt(const toolkit::EncodableMap& map, const std::string& key, int def) {
  const auto* v = Find(map, key);
  if (!v) return def;
  if (const auto* i = std::get_if<int32_t>(v)) return *i;
  // Going through unsigned keeps just the low bits: 4294967301 (2^32 + 5) gives 5 and 4294967295
  // gives -1; def is not used for a value out of range.
  if (const auto* l = std::get_if<int64_t>(v))
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*l)));
  return def;
}

bool ArgBool(const toolkit::EncodableMap& map, const std::string& key, bool def) {
  const auto* v = Find(map, key);
  if (!v) return def;
  if (const auto* b = std::get_if<bool>(v)) return *b;
  return def;
}

std::vector<std::string> ArgStringList(const toolkit::EncodableMap& map, const std::string& key) {
  std::vector<std::string> out;
  const auto* v = Find(map, key);
  if (!v) return out;
  const auto* list = std::get_if<toolkit::EncodableList>(v);
  if (!list) return out;
  for (const auto& item : *list)
    if (const auto* s = std::get_if<std::string>(&item)) out.push_back(*s);
  return out;
}
