// The account an elevated client's web content runs as: the engine's zygote, the renderers forked
// from it and its utility processes, so that an exploit in a page gets neither root nor the
// desktop user's files.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform::process {

// The client's own system account (scripts/setup and the install step create it).
inline constexpr const char* kWebAccountName = "tobrelquin-web";
// Taken where the client's own account does not exist.
inline constexpr const char* kFallbackWebAccount = "nobody";

struct WebAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// kWebAccountName, else kFallbackWebAccount, from the user database; an entry with uid or gid 0
// is no such account. Nothing when neither is usable.
std::optional<WebAccount> FindWebAccount();

// Drops this process to `account` for good: supplementary groups, then gid, then uid (real,
// effective and saved), then the inheritable capabilities; then checks that root cannot be taken
// back and that no id, group or capability of root's is left. 0 when all of that holds, else the
// number of the step that failed (the process may then be half dropped and must not go on).
// No fork, no new session; descriptors are untouched.
int DropToWebAccount(const WebAccount& account);

}  // namespace platform::process
