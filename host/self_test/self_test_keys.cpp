// The self-test request's key readers: plain text searches, never failing.
#include <cstdint>
#include <limits>

#include "host/self_test/self_test.h"

namespace {

// Position just after the quoted key, or npos.
size_t AfterKey(const std::string& text, const std::string& key) {
  // The quotes are part of the search, so the key port is not found inside "serverPort".
  const std::string quoted = "\"" + key + "\"";
  size_t at = text.find(quoted);
  return at == std::string::npos ? at : at + quoted.size();
}

// Position just after the first colon following the key, or npos.
size_t AfterColon(const std::string& text, const std::string& key) {
  size_t at = AfterKey(text, key);
  if (at == std::string::npos) return at;
  size_t colon = text.find(':', at);
  return colon == std::string::npos ? colon : colon + 1;
}

// Stops at the end of the text at the latest, so callers must check the position before they index
// with it.
size_t SkipBlanks(const std::string& text, size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return at;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string FindJsonString(const std::string& text, const std::string& key) {
  size_t at = AfterColon(text, key);
  if (at == std::string::npos) return {};
  size_t open = text.find('"', at);
  if (open == std::string::npos) return {};
  for (size_t i = open + 1; i < text.size(); ++i) {
    // A quote after a backslash does not end the value, and the backslash stays in the result:
    // a\"b comes back as four characters.
    if (text[i] == '"' && text[i - 1] != '\\') return text.substr(open + 1, i - open - 1);
  }
  return {};
}

int FindJsonInt(const std::string& text, const std::string& key, int def) {
  size_t at = AfterColon(text, key);
  if (at == std::string::npos) return def;
  at = SkipBlanks(text, at);
  while (at < text.size() && IsSpace(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  int64_t value = 0;
  bool digits = false;
  // 2147483648, one above the largest int32, so that the digits of -2147483648 get through.
  const int64_t limit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    digits = true;
    value = value * 10 + (text[at++] - '0');
    // Checked after each digit, so value stays below about 21.5 billion and a long run of digits
    // cannot overflow the int64.
    if (value > limit) return def;
  }
  // A quoted number such as "443" starts with a quote, not a digit, and gives def.
  if (!digits) return def;
  if (negative) value = -value;
  // Refuses +2147483648, which the limit above let through for the negative case.
  if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min())
    return def;
  return static_cast<int>(value);
}

bool FindJsonBool(const std::string& text, const std::string& key, bool def) {
  size_t at = AfterColon(text, key);
  if (at == std::string::npos) return def;
  at = SkipBlanks(text, at);
  // The position is at most text.size(), which compare accepts; beyond that it would throw.
  if (text.compare(at, 4, "true") == 0) return true;
  if (text.compare(at, 5, "false") == 0) return false;
  return def;
}

std::vector<std::string> FindJsonStringList(const std::string& text, const std::string& key) {
  std::vector<std::string> items;
  size_t at = AfterKey(text, key);
  if (at == std::string::npos) return items;
  size_t open = text.find('[', at);
  if (open == std::string::npos) return items;
  size_t close = text.find(']', open + 1);
  if (close == std::string::npos) return items;
  size_t cursor = open + 1;
  for (;;) {
    size_t q1 = text.find('"', cursor);
    if (q1 == std::string::npos || q1 >= close) break;
    size_t q2 = text.find('"', q1 + 1);
    if (q2 == std::string::npos || q2 >= close) break;
    items.push_back(text.substr(q1 + 1, q2 - q1 - 1));
    // Moves past the closing quote, which would otherwise be taken as the next item's opening one.
    cursor = q2 + 1;
  }
  return items;
}
