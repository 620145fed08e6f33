/*
 * Cuts URL queries and masks secrets in text bound for a log. scrub() drops the queries first and
 * passes the result to redactSecrets(), which works in a fixed order: known secrets, bearer
 * tokens, named values, then bare Base64 keys. Each step reads what the one before it left.
 */
#include "app/core/utils/log_scrub.h"

#include <QRegularExpression>

namespace log_scrub {

namespace {

constexpr char16_t kMask[] = u"***";

}  // namespace

QString dropUrlQueries(const QString& text) {
  // The fragment survives: "/b?x=1#top" becomes "/b#top".
  static const QRegularExpression url(QStringLiteral(
      "(https?://[^\\s\"'<>?#]*)\\?[^\\s\"'<>#]*"), QRegularExpression::CaseInsensitiveOption);
  QString out = text;
  out.replace(url, QStringLiteral("\\1"));
  return out;
}

QString redactSecrets(const QString& text, const QStringList& knownSecrets) {
  QString out = text;
  for (const QString& secret : knownSecrets) {
    if (secret.size() >= 4) out.replace(secret, QString::fromUtf16(kMask));
  }
  // name=value, name: value, "name":"value" and "name": value, with the name ending in one of the
  // sensitive words (so "access_token", "svc_pwd_x", "client_private_key" and "X-Cookie" count).
  static const QRegularExpression named(QStringLiteral(
      "((?:\"|\\b)[A-Za-z0-9_.-]*(?:password|passwd|pwd|token|cookie|secret|privatekey|private_key|"
      "authorization|webvpn[a-z]*)(?:_[A-Za-z0-9-]+)?\"?\\s*[:=]\\s*)(\"(?:[^\"\\\\]|\\\\.)*\"|[^\\s,;&\"'}\\]]+)"),
      QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression bearer(QStringLiteral("\\b(bearer\\s+)[A-Za-z0-9._~+/=-]+"),
                                         QRegularExpression::CaseInsensitiveOption);
  // The lookarounds keep a 44-character piece of a longer Base64 run from matching.
  static const QRegularExpression key(
      QStringLiteral("(?<![A-Za-z0-9+/])[A-Za-z0-9+/]{43}=(?![A-Za-z0-9+/=])"));
  // Must run before the named pass, whose unquoted value ends at a space: "Authorization: Bearer
  // abc" becomes "Authorization: Bearer ***" here and "Authorization: *** ***" there, while the
  // other order would leave abc readable.
  out.replace(bearer, QStringLiteral("\\1***"));
  QString result;
  qsizetype last = 0;
  for (auto it = named.globalMatch(out); it.hasNext();) {
    const auto m = it.next();
    const bool quoted = m.captured(2).startsWith(u'"');
    result += QStringView(out).mid(last, m.capturedStart(2) - last);
    // Quotes are put back, so "token":"ab" becomes "token":"***" and JSON keeps its shape.
    result += quoted ? QStringLiteral("\"***\"") : QStringLiteral("***");
    last = m.capturedEnd(2);
  }
  result += QStringView(out).mid(last);
  result.replace(key, QString::fromUtf16(kMask));
  return result;
}

QString scrub(const QString& text, const QStringList& knownSecrets) {
  return redactSecrets(dropUrlQueries(text), knownSecrets);
}

}  // namespace log_scrub
