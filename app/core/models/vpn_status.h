// The tunnel's state as the app sees it: the host's four states and error for any other answer.
#pragma once

#include <QString>

#include "app/core/i18n/app_strings.h"

enum class VpnStatus { disconnected, connecting, connected, disconnecting, error };

// "VpnStatus.connected" and so on.
QString toText(VpnStatus v);
// "connected" and so on.
QString vpnStatusName(VpnStatus v);

class VpnStatusLabel {
 public:
  // The text key of the status's label: "status_disconnected", ..., "status_error".
  static QString key(VpnStatus v);
  // That key's text in the locale's table.
  static QString label(VpnStatus v, AppLocale locale);
};
