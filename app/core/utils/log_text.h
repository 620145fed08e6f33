// Outside text (a service's messages and node names, a gateway's answers) as it may enter a log
// line: it cannot break a line, forge one or send a terminal a control sequence.
#pragma once

#include <QString>

namespace log_text {

// C0 controls except tab, DEL and C1 controls (U+0080..U+009F) become "\xNN" of their code
// point; everything else is kept. Bytes that were not valid UTF-8 reach the app already
// decoded as U+FFFD, which stays as it is.
QString escaped(const QString& text);

}  // namespace log_text
