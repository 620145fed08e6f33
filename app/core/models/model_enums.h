// The enumerations several parts of the app switch on. The text form of a value is the type name,
// a point and the value name ("VpnProtocol.wireguard").
#pragma once

#include <QString>

enum class VpnProtocol { ssl, wireguard, auto_ };

// Class of the last sign-in failure, for the add-service screen.
enum class AddServiceErrorKind { none, addressConnect, credentials, generic };

// What a heartbeat answer asks for.
enum class HeartbeatReturnType { confirm, notification, zuUpdate, forceDisconnect };

QString toText(VpnProtocol v);
QString toText(AddServiceErrorKind v);
QString toText(HeartbeatReturnType v);
