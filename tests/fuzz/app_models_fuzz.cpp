// A service's node objects and time stamps come from outside: any bytes must parse or be refused
// with JsonTypeError, and what parses must write back to a text that reads the same.
#include <cstdlib>
#include <string>

#include "app/core/models/auth_models.h"
#include "app/core/models/json_parse.h"
#include "app/core/models/timestamp.h"
#include "app/core/models/vpn_models.h"

namespace {

void CheckTimestamp(const QString& text) {
  const auto t = Timestamp::parseIso8601(text);
  if (!t) return;
  if (!t->isValid() || t->extraMicros() < 0 || t->extraMicros() > 999) abort();
  const auto again = Timestamp::parseIso8601(t->toIso8601());
  if (!again || !(*again == *t) || again->toIso8601() != t->toIso8601()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  CheckTimestamp(QString::fromUtf8(bytes.data(), int(bytes.size())));

  const Json j = json_parse::parse(bytes, false);
  if (j.is_discarded()) return 0;
  try {
    const ZuNode n = ZuNode::fromJson(j);
    if (!(n.copyWith(n.clientIpAddress, n.clientPrivateKey) == n)) abort();
  } catch (const JsonTypeError&) {
  }
  try {
    ZuInfo::fromJson(j, QStringLiteral("https://svc.example"));
  } catch (const JsonTypeError&) {
  }
  try {
    NetworkConfig::fromJson(j);
  } catch (const JsonTypeError&) {
  }
  try {
    const ServiceEntry e = ServiceEntry::fromJson(j);
    if (!(ServiceEntry::fromJson(e.toJson()) == e)) abort();
  } catch (const JsonTypeError&) {
  }
  try {
    const UserConfig c = UserConfig::fromJson(j, QDateTime::fromSecsSinceEpoch(1800000000));
    if (!c.expiryTime.isValid()) abort();
  } catch (const JsonTypeError&) {
  }
  return 0;
}
