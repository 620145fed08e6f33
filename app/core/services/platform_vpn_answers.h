// The host's answers to the VPN channel read into the app's values: pure, so they can be tested
// by table.
#pragma once

#include <QString>

#include "app/core/models/vpn_status.h"

namespace platform_vpn_answers {

// The answer of "getStatus", exactly (case-sensitive, untrimmed); any other text is error.
VpnStatus _parseStatus(const QString& text);

}  // namespace platform_vpn_answers
