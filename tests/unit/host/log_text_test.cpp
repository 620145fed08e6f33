// Outside text escaped for a log line: controls, the backslash and broken UTF-8 as \xNN,
// everything else kept.
#include <gtest/gtest.h>

#include <string>

#include "host/log_text.h"

namespace {

// A C1 control in valid UTF-8 becomes one escape of its code point, so C2 9B gives \x9b, while
// broken input is escaped byte by byte, as with E4 B8 at the end. C2 A0, the first code point
// after C1, is kept. The backslash becomes \x5c, so text that already looks like an escape cannot
// pass for one made here.
TEST(LogText, EscapesControlsBackslashAndBrokenUtf8Only) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    // A std::string, so that the input with the s suffix keeps its NUL. Literals such as "\x9b"
    // "2J" are split because a hex escape would otherwise take in the digit 2.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "HTTP/1.1 200 CONNECTED", "HTTP/1.1 200 CONNECTED"},
      {"tab kept", "a\tb", "a\tb"},
      {"CR LF", "ok\r\n[2026-01-01 00:00:00.000] forged", "ok\\x0d\\x0a[2026-01-01 00:00:00.000] forged"},
      {"NUL keeps the rest", "a\0b"s, "a\\x00b"},
      {"ESC", "\x1b[31mred", "\\x1b[31mred"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"C1 as UTF-8", "\xc2\x80" "a\xc2\x9b" "2J\xc2\x9f", "\\x80a\\x9b2J\\x9f"},
      {"first after C1 kept", "\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf"},
      {"mixed", "Banner\x01\r\n\xe4\xb8\xad\xc2\x85!", "Banner\\x01\\x0d\\x0a\xe4\xb8\xad\\x85!"},
      {"non-ASCII kept", "欢迎 Ünïcode 🙂", "欢迎 Ünïcode 🙂"},
      {"lone C1 byte", "a\x9b" "2J", "a\\x9b2J"},
      {"stray continuation and bad lead", "\x80\xff\xc0\xc1", "\\x80\\xff\\xc0\\xc1"},
      {"overlong LF", "\xc0\x8a", "\\xc0\\x8a"},
      {"overlong three bytes", "\xe0\x80\x8a", "\\xe0\\x80\\x8a"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"cut at the end", "ok\xe4\xb8", "ok\\xe4\\xb8"},
      {"cut before ASCII", "\xe4\xb8" "a", "\\xe4\\xb8a"},
      {"backslash", "C:\\tmp\\", "C:\\x5ctmp\\x5c"},
      {"an escape of its own", "ok\\x0a[2026-01-01 00:00:00.000] forged",
       "ok\\x5cx0a[2026-01-01 00:00:00.000] forged"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LogText(c.in), c.out) << c.name;
}

}  // namespace
