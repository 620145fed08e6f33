// What the API client writes into its requests and reads out of its answers: pure functions, so
// each can be tested by table and fuzzed.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <nlohmann/json.hpp>

#include "app/core/api/api_exception.h"

namespace api_messages {

using Headers = QMap<QString, QString>;
using Json = nlohmann::ordered_json;

// "Content-Type" and "Accept" as JSON, then the caller's headers, a caller's name replacing the
// default of that name whatever its case.
QList<QPair<QByteArray, QByteArray>> _jsonHeaders(const Headers& headers);

// The empty text for no bytes, else UTF-8 with each malformed sequence replaced by U+FFFD.
QString _decodeBody(const QByteArray& body);

// A status and body to the answer object. Outside 2xx: ApiException with the trimmed body (or the
// server-error text), retryable for 5xx and 429. A blank body is the empty object; a body that is
// not JSON raises the JSON parser's error, one that is not an object ApiException.
Json _parseJsonResponse(int status, const QByteArray& body);

}  // namespace api_messages
