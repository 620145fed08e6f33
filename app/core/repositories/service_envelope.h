// The service's answer envelope {"code", "msg", "data"}: a missing, null or 200 code is success
// and gives "data" (an empty object when "data" is not an object); any other code raises
// ApiException with label + " 失败: " + msg, never retried.
#pragma once

#include <QString>

#include "app/core/models/json_values.h"

// JsonTypeError when "code" is neither a number nor absent/null.
Json unwrapServiceEnvelope(const Json& answer, const QString& label);
