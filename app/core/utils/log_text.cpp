#include "app/core/utils/log_text.h"

namespace log_text {

namespace {

bool isEscaped(char16_t c) {
  return (c < 0x20 && c != u'\t') || (c >= 0x7F && c <= 0x9F) || c == u'\\';
}

}  // namespace

QString escaped(const QString& text) {
  qsizetype first = 0;
  while (first < text.size() && !isEscaped(text[first].unicode())) ++first;
  if (first == text.size()) return text;
  QString out = text.left(first);
  out.reserve(text.size() + 8);
  for (qsizetype i = first; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (isEscaped(c)) {
      out += QStringLiteral("\\x%1").arg(static_cast<unsigned>(c), 2, 16, QLatin1Char('0'));
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace log_text
