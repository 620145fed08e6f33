/*
 * Reads a route-table body by trying JSON first and falling back to a text search for CIDRs when
 * the text is not JSON. parseRouteList picks the branch by the shape of the JSON and passes a
 * "routes" value to coerceRouteField, which may parse a string a second time. sha256Hex and
 * validatorsMatch serve to tell whether a table has changed. No call depends on an earlier one.
 */
#include "app/core/repositories/route_table_parser.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSet>

#include "app/core/models/json_parse.h"
#include "app/core/repositories/backend_answers.h"

namespace route_table {

namespace {

QStringList textForms(const Json& array) {
  QStringList out;
  for (const Json& e : array) out.push_back(json_values::textForm(e));
  return out;
}

// Bad JSON comes back as a discarded value instead of an exception; such a value is neither array,
// object nor string.
Json parseOrDiscard(const QString& text) {
  return json_parse::parse(text.toStdString(), /*allowExceptions=*/false);
}

}  // namespace

QString decodeResponseBody(const QByteArray& body) { return QString::fromUtf8(body); }

QStringList extractCidrs(const QString& text) {
  static const QRegularExpression cidr(QStringLiteral("\\b(?:\\d{1,3}\\.){3}\\d{1,3}/\\d{1,2}\\b"));
  QStringList out;
  QSet<QString> seen;
  for (auto it = cidr.globalMatch(text); it.hasNext();) {
    const QString route = it.next().captured(0);
    if (!seen.contains(route)) {
      seen.insert(route);
      out.push_back(route);
    }
  }
  return out;
}

QStringList coerceRouteField(const Json* value) {
  if (!value) return {};
  if (value->is_array()) return textForms(*value);
  if (!value->is_string()) return {};
  const QString text = json_values::textForm(*value);
  if (text.trimmed().isEmpty()) return {};
  const Json inner = parseOrDiscard(text);
  if (inner.is_array()) return textForms(inner);
  if (inner.is_object()) {
    auto routes = inner.find("routes");
    if (routes != inner.end() && routes->is_array()) return textForms(*routes);
  }
  return extractCidrs(text);
}

QStringList parseRouteList(const QByteArray& body) {
  const QString text = decodeResponseBody(body);
  const Json json = parseOrDiscard(text);
  if (json.is_discarded()) return extractCidrs(text);
  if (json.is_array()) return textForms(json);
  if (json.is_object()) {
    // The key's presence alone, even with a null value, selects the envelope reading: "routes" is
    // then looked up in the unwrapped data, not beside "code".
    if (json.contains("code")) {
      const Json data = backend_answers::_unwrapData(json, QStringLiteral("路由表"));
      return coerceRouteField(json_values::present(data, "routes"));
    }
    return coerceRouteField(json_values::present(json, "routes"));
  }
  if (json.is_string()) return coerceRouteField(&json);
  return {};
}

QString sha256Hex(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

bool validatorsMatch(const QString& cachedEtag, const QString& cachedLastModified,
                     const QString& etag, const QString& lastModified) {
  // Two ETags decide alone: a changed tag means a changed table, whatever the dates say.
  const QString a = cachedEtag.trimmed(), b = etag.trimmed();
  if (!a.isEmpty() && !b.isEmpty()) return a == b;
  const QString c = cachedLastModified.trimmed(), d = lastModified.trimmed();
  // Two missing dates are no match, so an answer without validators never counts as unchanged.
  return !c.isEmpty() && !d.isEmpty() && c == d;
}

}  // namespace route_table
