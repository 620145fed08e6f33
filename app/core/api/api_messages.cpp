/*
 * Request headers start from JSON defaults that the caller can override, and answers pass through
 * decoding, trimming, the status check and then parsing. Since the status comes first, an error
 * page in HTML is reported as its text, not as broken JSON.
 */
#include "app/core/api/api_messages.h"

#include "app/core/models/json_parse.h"

namespace api_messages {

QList<QPair<QByteArray, QByteArray>> _jsonHeaders(const Headers& headers) {
  QList<QPair<QByteArray, QByteArray>> out = {{"Content-Type", "application/json"},
                                              {"Accept", "application/json"}};
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    const QByteArray name = it.key().toUtf8();
    // HTTP header names ignore case, so "content-type" must displace "Content-Type". Of two caller
    // names differing only in case, the later in map order remains.
    out.removeIf([&](const auto& h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
    out.append({name, it.value().toUtf8()});
  }
  return out;
}

QString _decodeBody(const QByteArray& body) {
  // Malformed UTF-8 sequences become U+FFFD.
  return body.isEmpty() ? QString() : QString::fromUtf8(body);
}

Json _parseJsonResponse(int status, const QByteArray& body) {
  const QString text = _decodeBody(body).trimmed();
  if (status < 200 || status > 299) {
    throw ApiException(text.isEmpty() ? api_texts::serverError(status) : text, status,
                       status >= 500 || status == 429);
  }
  // This must precede parsing, as empty text is not valid JSON; a 204 answer thus counts as
  // success.
  if (text.isEmpty()) return Json::object();
  Json value = json_parse::parse(text.toStdString());  // a parse error is passed on as it is
  if (!value.is_object()) throw ApiException(api_texts::kNotAnObject, status, false);
  return value;
}

}  // namespace api_messages
