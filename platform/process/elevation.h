// Whether this process may change routes, links and DNS: effective CAP_NET_ADMIN (root has it).
#pragma once

namespace platform::process {

bool IsElevated();

}  // namespace platform::process
