// Any datagram as the answer to our A query (the expected ID taken from its first bytes, so the
// records get parsed): never reads outside the message, and an answer is dotted IPv4.
#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>

#include "app/core/services/wireguard_endpoint_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray message(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const quint16 id = size >= 2 ? static_cast<quint16>((data[0] << 8) | data[1]) : 0;
  if (std::optional<QString> a = wireguard_endpoint_messages::_parseDnsAResponse(message, id)) {
    if (!wireguard_endpoint_messages::_isIpLiteral(*a)) __builtin_trap();
  }
  wireguard_endpoint_messages::_parseDnsAResponse(message, static_cast<quint16>(id + 1));
  for (int off = 0; off < static_cast<int>(size) && off < 32; ++off)
    wireguard_endpoint_messages::_skipDnsName(message, off, static_cast<int>(size));
  return 0;
}
