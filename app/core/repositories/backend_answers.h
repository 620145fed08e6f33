// The service API's envelope and the answers read without state: pure functions, so each can be
// tested by table and fuzzed.
#pragma once

#include <QString>
#include <optional>
#include <utility>

#include "app/core/models/json_values.h"
#include "app/core/models/vpn_models.h"

namespace backend_answers {

// The envelope {"code", "msg", "data"}: data (the empty object unless an object) for code 200 or
// no code; else ApiException "<label> 失败: <msg or code>". A code that is not a number raises
// JsonTypeError.
Json _unwrapData(const Json& answer, const QString& label);

// The sign-in answer's data: token and session id (a new UUID when blank; "expire" must be a
// number when given).
std::pair<QString, QString> _parseLoginData(const Json& data);

// The heartbeat answer, in its envelope or bare.
HeartbeatResponse _parseHeartbeat(const Json& answer);

// nullopt: no update (code 400, no newer version).
std::optional<VersionInfo> _parseVersion(const Json& answer, const QString& current);

// A node object with the client's private keys left out, for diagnostics.
Json _redactedNode(const Json& node);

}  // namespace backend_answers
