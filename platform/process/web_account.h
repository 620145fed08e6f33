// The account an elevated client's web content runs as: the engine's zygote, the renderers forked
// from it and its utility processes, so that an exploit in a page gets neither root nor the
// desktop user's files. Only the client's own account will do: one that other programs share
// (nobody) could reach into a renderer and read what a page is typed into.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform::process {

// The client's own system account (scripts/setup and the install step create it).
inline constexpr const char* kWebAccountName = "tobrelquin-web";

struct WebAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// kWebAccountName from the user database. Nothing when it is missing or its uid or gid is 0;
// `whyNot` then says which.
std::optional<WebAccount> FindWebAccount(std::string* whyNot = nullptr);

// Drops this process to `account` for good: supplementary groups, then gid, then uid (real,
// effective and saved), then the inheritable capabilities; then checks that root cannot be taken
// back and that no id, group or capability of root's is left. 0 when all of that holds, else the
// number of the step that failed (the process may then be half dropped and must not go on).
// No fork, no new session; descriptors are untouched.
int DropToWebAccount(const WebAccount& account);

}  // namespace platform::process
