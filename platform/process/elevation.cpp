#include "platform/process/elevation.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

namespace platform::process {
namespace {

constexpr uint64_t kNetAdminBit = uint64_t{1} << CAP_NET_ADMIN;

bool FromCapget(uint64_t* effective) {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  *effective = (uint64_t{data[1].effective} << 32) | data[0].effective;
  return true;
}

// Fallback where capget is filtered (some sandboxes): the CapEff line, a hexadecimal mask.
bool FromProcStatus(uint64_t* effective) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    char* end = nullptr;
    const uint64_t mask = std::strtoull(line.c_str() + 7, &end, 16);
    if (end == line.c_str() + 7) return false;
    *effective = mask;
    return true;
  }
  return false;
}

uint64_t EffectiveCapabilities() {
  uint64_t effective = 0;
  if (FromCapget(&effective) || FromProcStatus(&effective)) return effective;
  return 0;
}

}  // namespace

bool IsElevated() { return (EffectiveCapabilities() & kNetAdminBit) != 0; }

bool HasEffectiveCapabilities() { return EffectiveCapabilities() != 0; }

}  // namespace platform::process
