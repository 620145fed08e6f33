/*
 * An answer is decoded in its declared charset, trimmed, checked for status and only then parsed.
 * Unlike _parseJsonResponse, broken JSON and JSON of the wrong type end in the same ApiException.
 */
#include "app/core/api/official_answer.h"

#include <QStringDecoder>

#include "app/core/models/json_parse.h"

namespace {

QString DecodeBody(const QByteArray& body, const QByteArray& contentType) {
  const int at = contentType.toLower().indexOf("charset=");
  if (at >= 0) {
    // The search ran on a lower-case copy of equal length, so the position fits the original. From
    // Charset="GBK"; x=1 this takes the rest, cuts it at the semicolon and drops the quotes,
    // leaving GBK.
    QByteArray name = contentType.mid(at + 8).trimmed();
    if (const int end = name.indexOf(';'); end >= 0) name = name.left(end).trimmed();
    name.replace('"', "");
    QStringDecoder decoder(name.constData());
    // A charset Qt does not know falls through to UTF-8.
    if (decoder.isValid()) return decoder.decode(body);
  }
  return QString::fromUtf8(body);
}

}  // namespace

namespace official_answer {

Json _parse(int status, const QByteArray& body, const QByteArray& contentType) {
  const QString text = DecodeBody(body, contentType).trimmed();
  if (status < 200 || status > 299) {
    throw ApiException(text.isEmpty() ? official_texts::httpError(status) : text, status,
                       status == 429 || status >= 500);
  }
  if (text.isEmpty()) return Json::object();
  Json value = json_parse::parse(text.toStdString(), false);
  if (value.is_discarded() || !value.is_object())
    throw ApiException(official_texts::kBadFormat, status, false);
  return value;
}

}  // namespace official_answer
