// Whether this process may change routes, links and DNS: effective CAP_NET_ADMIN (root has it).
#pragma once

#include <cstdint>

namespace platform::process {

bool IsElevated();

// The capability sets of this process, one bit per capability.
struct CapabilitySets {
  uint64_t effective = 0;
  uint64_t permitted = 0;
  uint64_t ambient = 0;
};

CapabilitySets ReadCapabilities();

// Whether any capability is effective, permitted or ambient. A copy that holds some without being
// root (a file capability, ambient ones) refuses to start: it would act as root for a user while
// taking that user's environment as its own, and a permitted one can be raised at any time.
bool HasCapabilities();

}  // namespace platform::process
