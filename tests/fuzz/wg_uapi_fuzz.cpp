// The answers of a WireGuard configuration socket: never crash, and a parsed answer always
// came with its errno line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/wireguard/uapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::wireguard::InterfaceStats stats;
  int errnum = 0;
  bool parsed = platform::wireguard::ParseGetAnswer(text, &stats, &errnum);
  int errnum2 = 0;
  if (parsed && !platform::wireguard::ParseErrno(text, &errnum2)) std::abort();
  return 0;
}
