/*
 * Gives each enumeration value its fixed text. Every switch names all its values and has no
 * default, so a compiler that checks switches can point out a value added later. One case breaks
 * to the return after the switch, which also serves a number outside the enumeration.
 */
#include "app/core/models/model_enums.h"

QString toText(VpnProtocol v) {
  switch (v) {
    case VpnProtocol::ssl: return QStringLiteral("VpnProtocol.ssl");
    case VpnProtocol::wireguard: return QStringLiteral("VpnProtocol.wireguard");
    // The text drops the underscore, which the enumerator needs only because auto is a keyword.
    case VpnProtocol::auto_: break;
  }
  return QStringLiteral("VpnProtocol.auto");
}

QString toText(AddServiceErrorKind v) {
  switch (v) {
    case AddServiceErrorKind::none: return QStringLiteral("AddServiceErrorKind.none");
    case AddServiceErrorKind::addressConnect: return QStringLiteral("AddServiceErrorKind.addressConnect");
    case AddServiceErrorKind::credentials: return QStringLiteral("AddServiceErrorKind.credentials");
    case AddServiceErrorKind::generic: break;
  }
  return QStringLiteral("AddServiceErrorKind.generic");
}

QString toText(HeartbeatReturnType v) {
  switch (v) {
    case HeartbeatReturnType::confirm: return QStringLiteral("HeartbeatReturnType.confirm");
    case HeartbeatReturnType::notification: return QStringLiteral("HeartbeatReturnType.notification");
    case HeartbeatReturnType::zuUpdate: return QStringLiteral("HeartbeatReturnType.zuUpdate");
    case HeartbeatReturnType::forceDisconnect: break;
  }
  return QStringLiteral("HeartbeatReturnType.forceDisconnect");
}

