/*
 * Builds and parses the messages that turn a host name into an address, without doing any network
 * work itself. For plain DNS, one function writes the query and another reads the reply, stepping
 * over names with a shared helper; the caller ties the two together by passing both the same ID.
 * For DNS-over-HTTPS, one function makes the request address and another reads the JSON body.
 * Unusable input comes back as none, so a caller can go on to its next server.
 */
#include "app/core/services/wireguard_endpoint_messages.h"

#include <arpa/inet.h>

#include <QUrlQuery>
#include <cmath>
#include <nlohmann/json.hpp>

#include "app/core/models/json_parse.h"
#include "app/core/services/cstp_login_page.h"
#include "app/core/services/limited_reply.h"

namespace wireguard_endpoint_messages {

bool _isIpLiteral(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  if (bytes.contains('\0')) return false;
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, bytes.constData(), &v4) == 1 ||
         inet_pton(AF_INET6, bytes.constData(), &v6) == 1;
}

QByteArray _buildDnsQuery(const QString& host, quint16 id) {
  QByteArray q;
  q += static_cast<char>(id >> 8);
  q += static_cast<char>(id & 0xff);
  // The length is given because the bytes include zeros; with the two ID bytes they fill the
  // 12-byte header.
  q += QByteArray::fromRawData("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  // Each label is written as its length and then its bytes: "a.bc" becomes 1, a, 2, b, c, and the
  // zero after the loop ends the name.
  for (const QString& part : host.split(QLatin1Char('.'))) {
    const QByteArray label = part.toUtf8();
    q += static_cast<char>(label.size() & 0xff);
    q += label;
  }
  q += '\0';
  q += QByteArray::fromRawData("\x00\x01\x00\x01", 4);
  return q;
}

std::optional<int> _skipDnsName(const QByteArray& message, int offset, int end) {
  const auto byte = [&](int i) { return static_cast<unsigned char>(message[i]); };
  while (offset < end) {
    const unsigned char b = byte(offset);
    if (b == 0) return offset + 1;
    // Two high bits set mark a compression pointer, which is two bytes long and ends the name. It
    // is stepped over, not followed, so a pointer loop in the reply cannot trap this function.
    if ((b & 0xc0) == 0xc0) {
      if (offset + 1 < end) return offset + 2;
      return std::nullopt;
    }
    // A label that runs past end stops the loop and gives none. For 3, w, w, w, 0 at offset 12,
    // this moves to 16 and the zero there returns 17.
    offset += 1 + b;
  }
  return std::nullopt;
}

std::optional<QString> _parseDnsAResponse(const QByteArray& message, quint16 expectedId) {
  const int end = static_cast<int>(message.size());
  if (end < 12) return std::nullopt;
  const auto u16 = [&](int at) {
    return static_cast<int>((static_cast<unsigned char>(message[at]) << 8) |
                            static_cast<unsigned char>(message[at + 1]));
  };
  if (u16(0) != expectedId) return std::nullopt;
  const int questions = u16(4);
  const int answers = u16(6);
  int offset = 12;
  for (int i = 0; i < questions; ++i) {
    std::optional<int> next = _skipDnsName(message, offset, end);
    if (!next) return std::nullopt;
    // The 4 bytes after the name are the question's type and class.
    offset = *next + 4;
    if (offset > end) return std::nullopt;
  }
  for (int i = 0; i < answers; ++i) {
    std::optional<int> next = _skipDnsName(message, offset, end);
    // A record has 10 fixed bytes after its name (type, class, time to live, data length); this
    // check keeps the u16 reads below inside the message.
    if (!next || end - *next < 10) break;
    offset = *next;
    const int type = u16(offset);
    const int klass = u16(offset + 2);
    const int length = u16(offset + 8);
    const int following = offset + 10 + length;
    if (following > end) break;
    // Other records, such as a CNAME ahead of the address, are skipped by their length. With the
    // fixed part at 40 and length 4, the address is at 50 to 53 and the next record at 54.
    if (type == 1 && klass == 1 && length == 4) {
      const auto* d = reinterpret_cast<const unsigned char*>(message.constData()) + offset + 10;
      return QStringLiteral("%1.%2.%3.%4").arg(d[0]).arg(d[1]).arg(d[2]).arg(d[3]);
    }
    offset = following;
  }
  return std::nullopt;
}

std::optional<QUrl> _dohRequestUrl(const QString& entry, const QString& host) {
  QUrl url(entry);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  // The entry's parameters keep their order; "name" and "type" take their place when present.
  OrderedTextMap params;
  // Values are decoded here because they are encoded again below; otherwise an existing escape
  // would be encoded twice. For host "h", "type=AAAA&x=1" becomes "type=A&x=1&name=h".
  for (const auto& [key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) params.set(key, value);
  params.set(QStringLiteral("name"), host);
  params.set(QStringLiteral("type"), QStringLiteral("A"));
  QByteArray query;
  for (const auto& [key, value] : params.entries()) {
    if (!query.isEmpty()) query += '&';
    query += cstp_login_page::percentEncode(key) + '=' + cstp_login_page::percentEncode(value);
  }
  url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
  return url;
}

std::optional<QString> _parseDohJsonAnswer(const QByteArray& body) {
  const std::optional<QString> text = decodeUtf8Strict(body);
  if (!text) return std::nullopt;
  const nlohmann::ordered_json doc = json_parse::parse(text->toStdString(), false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto answer = doc.find("Answer");
  if (answer == doc.end() || !answer->is_array()) return std::nullopt;
  for (const auto& record : *answer) {
    if (!record.is_object()) continue;
    const auto type = record.find("type");
    // A missing or non-numeric type ends the whole search, while a record without data is merely
    // passed over.
    if (type == record.end() || !type->is_number()) return std::nullopt;
    if (std::trunc(type->get<double>()) != 1.0) continue;
    const auto data = record.find("data");
    if (data == record.end()) continue;
    // Data that is not a string is turned into its JSON text, which then fails the address test,
    // so the loop moves on.
    const QString value = QString::fromStdString(data->is_string() ? data->get<std::string>() : data->dump());
    if (_isIpLiteral(value)) return value;
  }
  return std::nullopt;
}

}  // namespace wireguard_endpoint_messages
