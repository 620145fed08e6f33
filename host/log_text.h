// Outside text (a gateway's status line, headers and banner, names and messages a service sent
// through the app) as it may enter a debug-log line: it cannot break a line, forge one or send a
// terminal a control sequence.
#pragma once

#include <string>
#include <string_view>

// C0 controls except tab, DEL, C1 controls (U+0080..U+009F) and the backslash become "\xNN" of
// their code point, so a "\x0a" that the text carries cannot pass for an escape of ours. A byte
// that is not part of valid UTF-8 (a stray, overlong or cut sequence, a surrogate) becomes "\xNN"
// of the byte, so a lone 0x9B cannot act as a C1 control either. Everything else is kept,
// non-ASCII text included.
std::string LogText(std::string_view text);
