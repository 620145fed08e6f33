/*
 * Maps the host's status words to VpnStatus by exact comparison; an empty string matches none of
 * them and so becomes error.
 */
#include "app/core/services/platform_vpn_answers.h"

namespace platform_vpn_answers {

VpnStatus _parseStatus(const QString& text) {
  if (text == "connected") return VpnStatus::connected;
  if (text == "connecting") return VpnStatus::connecting;
  if (text == "disconnected") return VpnStatus::disconnected;
  if (text == "disconnecting") return VpnStatus::disconnecting;
  return VpnStatus::error;
}

}  // namespace platform_vpn_answers
