/*
 * Turns the service's JSON answers into records, keeping nothing between calls. An answer that has
 * a "code" member goes through _unwrapData, which yields its data object or throws; a heartbeat or
 * version answer without one is read as it stands. The redaction at the end edits a copy, so the
 * caller's node keeps its members.
 */
#include "app/core/repositories/backend_answers.h"

#include <QStringList>
#include <QUuid>

#include "app/core/api/api_exception.h"
#include "app/core/utils/dev_log.h"

using namespace json_values;

namespace {

const QString kLabelHeartbeat = QStringLiteral("心跳");
const QString kLabelVersion = QStringLiteral("版本检查");

// "(code, msg, data)"
QString Keys(const Json& v) {
  // Only member names are listed, no values; anything but an object gives "()".
  QStringList keys;
  if (v.is_object())
    for (const auto& item : v.items()) keys << QString::fromStdString(item.key());
  return '(' + keys.join(QStringLiteral(", ")) + ')';
}

// The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would throw
// and a log line would end the parsing.
QString Dump(const Json& v) {
  return QString::fromStdString(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

namespace backend_answers {

Json _unwrapData(const Json& answer, const QString& label) {
  requireObject(answer, "answer");
  const Json* code = present(answer, "code");
  if (code && !code->is_number()) throw JsonTypeError("\"code\" is not a number");
  // A missing code counts as 200, so {"data": {...}} is read as a success.
  const qint64 c = code ? wholeNumber(*code) : 200;
  if (c == 200) {
    auto data = answer.find("data");
    return data != answer.end() && data->is_object() ? *data : Json::object();
  }
  const Json* msg = present(answer, "msg");
  // With code 500 and no msg the heartbeat text is "心跳 失败: 500". The text shows the full number,
  // while the exception gets it clamped to int.
  throw ApiException(label + QStringLiteral(" 失败: ") + (msg ? textForm(*msg) : QString::number(c)),
                     clampToInt(c), false);
}

std::pair<QString, QString> _parseLoginData(const Json& data) {
  requireObject(data, "sign-in data");
  const Json* token = firstPresent(data, "access_token", "token");
  // Only the type of "expire" is checked; its value is not returned.
  if (const Json* expire = present(data, "expire"); expire && !expire->is_number())
    throw JsonTypeError("\"expire\" is not a number");
  const QString sessionId = textOrEmpty(data, "session_id");
  return {token ? textForm(*token) : QString(),
          sessionId.isEmpty() ? QUuid::createUuid().toString(QUuid::WithoutBraces) : sessionId};
}

HeartbeatResponse _parseHeartbeat(const Json& answer) {
  requireObject(answer, "heartbeat answer");
  DevLog("Heartbeat", QStringLiteral("heartbeat raw keys: ") + Keys(answer));
  // contains() goes by the name alone, so an answer with "code" of whatever type is treated as an
  // envelope.
  const Json data = answer.contains("code") ? _unwrapData(answer, kLabelHeartbeat) : answer;
  DevLog("Heartbeat", QStringLiteral("heartbeat res keys: %1, res=%2").arg(Keys(data), Dump(data)));
  const Json* fd = present(data, "force_disconnect");
  // The JSON type is logged beside the text to tell a boolean from a string or a number.
  DevLog("Heartbeat", QStringLiteral("heartbeat action=%1 force_disconnect=%2 type=%3")
                          .arg(textOrEmpty(data, "action"), fd ? textForm(*fd) : QStringLiteral("null"),
                               QString::fromLatin1(fd ? fd->type_name() : "null")));
  return HeartbeatResponse::fromJson(data);
}

std::optional<VersionInfo> _parseVersion(const Json& answer, const QString& current) {
  requireObject(answer, "version answer");
  const Json* code = present(answer, "code");
  if (code && !code->is_number()) throw JsonTypeError("\"code\" is not a number");
  // Must come before _unwrapData, which throws ApiException for 400 as for other codes besides
  // 200.
  if (code && wholeNumber(*code) == 400) return std::nullopt;
  const Json data = answer.contains("code") ? _unwrapData(answer, kLabelVersion) : answer;
  return VersionInfo::fromJson(data, current);
}

Json _redactedNode(const Json& node) {
  // The erasures below work on this copy; erasing a name that is not there does nothing.
  Json copy = node;
  if (!copy.is_object()) return copy;
  copy.erase("client_private_key");
  auto userinfo = copy.find("userinfo");
  if (userinfo != copy.end() && userinfo->is_object()) {
    auto wg = userinfo->find("wireguard");
    if (wg != userinfo->end() && wg->is_array())
      for (Json& entry : *wg)
        if (entry.is_object()) entry.erase("privatekey");
  }
  return copy;
}

}  // namespace backend_answers
