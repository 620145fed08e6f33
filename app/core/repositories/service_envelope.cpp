/*
 * Tests an answer's code and either returns a copy of its "data" object or throws, so callers can
 * look up keys without first testing for null or array data.
 */
#include "app/core/repositories/service_envelope.h"

#include "app/core/api/api_exception.h"

using namespace json_values;

Json unwrapServiceEnvelope(const Json& answer, const QString& label) {
  const std::optional<qint64> code = wholeNumberOrNull(answer, "code");
  if (!code || *code == 200) {
    const Json* data = present(answer, "data");
    return data && data->is_object() ? *data : Json::object();
  }
  const Json* msg = present(answer, "msg");
  // Without a msg, code 500 gives the text "500".
  const QString text = msg ? textForm(*msg) : QString::number(*code);
  throw ApiException(label + QStringLiteral(" 失败: ") + text, clampToInt(*code), false);
}
