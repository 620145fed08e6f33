// The cross-platform configuration protocol of userspace WireGuard (the text spoken on
// /var/run/wireguard/NAME.sock): requests built from a config, answers parsed into counters.
// Pure functions, no I/O.
#pragma once

#include <string>
#include <string_view>

#include "platform/wireguard/config.h"

namespace platform::wireguard {

// "set=1\n" + one line per field + "\n". The socket applies lines as they arrive, so the
// whole config is checked first: false (and `reason`) without building anything when a
// field cannot be expressed.
//
// With `current_peers` (the peers the device has now), replace_peers is written as the removal
// of every other peer: a peer that stays keeps its session, where "replace_peers=true" would
// drop it and force a new handshake (which the peer may refuse as a replay when it follows
// the last one within milliseconds).
bool BuildSetRequest(const InterfaceConfig& config, std::string* request, std::string* reason,
                     const std::vector<Key>* current_peers = nullptr);

inline constexpr std::string_view kGetRequest = "get=1\n\n";

// The "errno=N" line that ends every answer; false when the answer has none (incomplete).
bool ParseErrno(std::string_view answer, int* errnum);

// Reads the peers' public keys and counters of a get answer. The private key line is
// skipped, never copied. False for a malformed answer.
bool ParseGetAnswer(std::string_view answer, InterfaceStats* stats, int* errnum);

}  // namespace platform::wireguard
