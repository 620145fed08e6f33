// Whether this process may change routes, links and DNS: effective CAP_NET_ADMIN (root has it).
#pragma once

namespace platform::process {

bool IsElevated();

// Whether any capability is effective. A copy that holds some without being root (a file
// capability, ambient ones) refuses to start: it would act as root for a user while taking
// that user's environment as its own.
bool HasEffectiveCapabilities();

}  // namespace platform::process
