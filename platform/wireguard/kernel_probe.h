// Whether this kernel offers WireGuard over generic netlink (family "wireguard").
#pragma once

namespace platform::wireguard {

// False when the family is unknown or netlink cannot be asked; never fails otherwise.
bool KernelWireGuardAvailable();

}  // namespace platform::wireguard
