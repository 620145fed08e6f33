// The tunnel's state as the app sees it: the host's four states and error for any other answer.
#pragma once

#include <QString>

enum class VpnStatus { disconnected, connecting, connected, disconnecting, error };

// "VpnStatus.connected" and so on.
QString toText(VpnStatus v);

class VpnStatusLabel {
 public:
  // The text key of the status's label: "status_disconnected", ..., "status_error". The label
  // is the current locale's text for it.
  static QString key(VpnStatus v);
};
