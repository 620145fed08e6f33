/*
 * Reads the effective, permitted and ambient capability masks of the process and answers two
 * questions from them. ReadCapabilities asks capget first and parses /proc/self/status only when
 * that fails. Each query reads afresh, and if both sources fail the masks are zero, so the process
 * counts as holding no capability.
 */
#include "platform/process/elevation.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace platform::process {
namespace {

constexpr uint64_t kNetAdminBit = uint64_t{1} << CAP_NET_ADMIN;

bool FromCapget(CapabilitySets* sets) {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  // Version 3 splits each 64-bit set into two 32-bit words, with capabilities 0 to 31 in data[0].
  sets->effective = (uint64_t{data[1].effective} << 32) | data[0].effective;
  sets->permitted = (uint64_t{data[1].permitted} << 32) | data[0].permitted;
  // capget has no ambient set; each capability is asked for until the kernel knows no more.
  sets->ambient = 0;
  for (unsigned cap = 0; cap < 64; ++cap) {
    const int set = prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0);
    // The call also fails on a kernel without ambient sets; the mask then stays 0.
    if (set < 0) break;
    if (set == 1) sets->ambient |= uint64_t{1} << cap;
  }
  return true;
}

// Fallback where capget is filtered (some sandboxes): the CapEff, CapPrm and CapAmb lines,
// hexadecimal masks.
bool FromProcStatus(CapabilitySets* sets) {
  std::ifstream in("/proc/self/status");
  std::string line;
  int found = 0;
  while (std::getline(in, line)) {
    uint64_t* into = line.rfind("CapEff:", 0) == 0   ? &sets->effective
                     : line.rfind("CapPrm:", 0) == 0 ? &sets->permitted
                     : line.rfind("CapAmb:", 0) == 0 ? &sets->ambient
                                                     : nullptr;
    if (!into) continue;
    char* end = nullptr;
    *into = std::strtoull(line.c_str() + 7, &end, 16);
    // 7 is the length of a prefix such as "CapEff:". An end that has not moved means no digits
    // were read.
    if (end == line.c_str() + 7) return false;
    ++found;
  }
  return found == 3;
}

}  // namespace

CapabilitySets ReadCapabilities() {
  CapabilitySets sets;
  if (FromCapget(&sets)) return sets;
  sets = {};
  if (FromProcStatus(&sets)) return sets;
  // A failed parse may have filled some masks already, so an empty set is returned instead of
  // sets.
  return {};
}

bool IsElevated() { return (ReadCapabilities().effective & kNetAdminBit) != 0; }

bool HasCapabilities() {
  const CapabilitySets sets = ReadCapabilities();
  return (sets.effective | sets.permitted | sets.ambient) != 0;
}

}  // namespace platform::process
