/*
 * Walks the text once, copies printable ASCII and valid UTF-8 as they are, and writes everything
 * else as \xNN. SequenceLength decides whether the bytes at a position form one whole character;
 * when it answers 0, LogText escapes a single byte and starts again at the next.
 */
#include "host/log_text.h"

#include <cstdint>

namespace {

void Escape(std::string& out, unsigned value) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[(value >> 4) & 0xF];
  out += kHex[value & 0xF];
}

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at `at` (2 to 4), or 0.
size_t SequenceLength(std::string_view s, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[at + i]); };
  const unsigned char lead = byte(0);
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  // C0 and C1 are left out because as leads they could only encode values below 0x80, which is
  // overlong.
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  // Must come before the later bytes are read, as a sequence may be cut off by the end of the
  // text.
  if (s.size() - at < len) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (size_t i = 2; i < len; ++i)
    if (!Continuation(byte(i))) return 0;
  return len;
}

}  // namespace

std::string LogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t') || c == 0x7F || c == '\\') Escape(out, c);
      else out += static_cast<char>(c);
      ++i;
      continue;
    }
    const size_t len = SequenceLength(text, i);
    if (len == 0) {
      Escape(out, c);
      // Only the bad byte is passed over: E2 41 gives \xe2 and then a plain A.
      ++i;
      continue;
    }
    // U+0080..U+009F: C2 80..C2 9F.
    const auto second = static_cast<unsigned char>(text[i + 1]);
    // In this range the second byte equals the code point, so C2 9B (U+009B) becomes \x9b.
    if (c == 0xC2 && second <= 0x9F) Escape(out, second);
    else out.append(text.substr(i, len));
    i += len;
  }
  return out;
}
