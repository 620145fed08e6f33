// The official API's answers read into objects: pure, so they can be tested by table.
#pragma once

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>

#include "app/core/api/api_exception.h"

namespace official_texts {
inline const QString kNotConfigured = QStringLiteral("官方 API 未配置");
inline const QString kTimedOut = QStringLiteral("官方 API 超时");
inline const QString kTlsPrefix = QStringLiteral("官方 API 证书/TLS 错误: ");
inline const QString kUnreachablePrefix = QStringLiteral("官方 API 不可达: ");
inline const QString kBadFormat = QStringLiteral("官方响应格式错误");
inline QString httpError(int status) { return QStringLiteral("官方错误 (%1)").arg(status); }
}  // namespace official_texts

namespace official_answer {

using Json = nlohmann::ordered_json;

// Status and body (in the charset the Content-Type names, else UTF-8) to the answer object.
// Outside 2xx: ApiException with the trimmed body or the HTTP error text, retryable for 429 and
// 5xx. Blank is the empty object; anything but a JSON object raises the format error.
Json _parse(int status, const QByteArray& body, const QByteArray& contentType = {});

}  // namespace official_answer
