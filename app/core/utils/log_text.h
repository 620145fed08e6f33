// Outside text (a service's messages and node names, a gateway's answers) as it may enter a log
// line: it cannot break a line, forge one or send a terminal a control sequence.
#pragma once

#include <QString>

namespace log_text {

// For the debug logs: C0 controls except tab, DEL, C1 controls (U+0080..U+009F) and the
// backslash become "\xNN" of their code point, so a "\x0a" that the text carries cannot pass for
// an escape of ours; everything else is kept. Bytes that were not valid UTF-8 reach the app
// already decoded as U+FFFD, which stays as it is.
QString escaped(const QString& text);

// For the session log, which people read: the same controls become "\xNN", and everything else,
// the backslash included, stays as it was typed.
QString controlsEscaped(const QString& text);

}  // namespace log_text
