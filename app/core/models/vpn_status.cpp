/*
 * Turns a tunnel state into text from a single switch over the states; the plain name and the
 * localized label are both derived from its key.
 */
#include "app/core/models/vpn_status.h"

// mid(7) cuts the seven characters of "status_", so "status_connected" gives "connected"; each key
// must keep that prefix.
QString vpnStatusName(VpnStatus v) { return VpnStatusLabel::key(v).mid(7); }

QString toText(VpnStatus v) { return QStringLiteral("VpnStatus.") + vpnStatusName(v); }

QString VpnStatusLabel::key(VpnStatus v) {
  switch (v) {
    case VpnStatus::disconnected: return QStringLiteral("status_disconnected");
    case VpnStatus::connecting: return QStringLiteral("status_connecting");
    case VpnStatus::connected: return QStringLiteral("status_connected");
    case VpnStatus::disconnecting: return QStringLiteral("status_disconnecting");
    // Leaves for the fallback below, which also covers a value outside the enum.
    case VpnStatus::error: break;
  }
  return QStringLiteral("status_error");
}

QString VpnStatusLabel::label(VpnStatus v, AppLocale locale) {
  return AppStrings::forLocale(locale)[key(v)];
}
