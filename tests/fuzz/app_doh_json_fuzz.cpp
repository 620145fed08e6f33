// Any DoH body and any resolver entry: the JSON answer parse and the request address never crash,
// and an answer is always an address literal.
#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>

#include "app/core/services/wireguard_endpoint_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  if (std::optional<QString> a = wireguard_endpoint_messages::_parseDohJsonAnswer(bytes)) {
    if (!wireguard_endpoint_messages::_isIpLiteral(*a)) __builtin_trap();
  }
  wireguard_endpoint_messages::_dohRequestUrl(QString::fromUtf8(bytes.left(512)), "wg.example");
  return 0;
}
