/*
 * Turns control characters into visible \xNN escapes. Both public functions share one scanner and
 * differ only in the predicate they pass, which decides whether a backslash is escaped too. Text
 * with nothing to escape comes back as it is.
 */
#include "app/core/utils/log_text.h"

namespace log_text {

namespace {

bool isControl(char16_t c) { return (c < 0x20 && c != u'\t') || (c >= 0x7F && c <= 0x9F); }

bool isControlOrBackslash(char16_t c) { return isControl(c) || c == u'\\'; }

QString escapedWhere(const QString& text, bool (*escapes)(char16_t)) {
  qsizetype first = 0;
  while (first < text.size() && !escapes(text[first].unicode())) ++first;
  if (first == text.size()) return text;
  QString out = text.left(first);
  out.reserve(text.size() + 8);
  for (qsizetype i = first; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (escapes(c)) {
      // Two hex digits suffice, as no escaped character lies above 0x9F: a line feed gives \x0a, a
      // backslash \x5c.
      out += QStringLiteral("\\x%1").arg(static_cast<unsigned>(c), 2, 16, QLatin1Char('0'));
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

QString escaped(const QString& text) { return escapedWhere(text, isControlOrBackslash); }

QString controlsEscaped(const QString& text) { return escapedWhere(text, isControl); }

}  // namespace log_text
