// Programs an elevated process starts on behalf of the desktop user it runs for (a browser for a
// link): they run as that user, never as root.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::process {

struct InvokingUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // every group of the user, its own included
  std::string name, home, shell;
};

// The user of StartInvokingUid, from the user and group databases. Nothing, with `*why`, when
// there is none, it is root, or it has no entry.
std::optional<InvokingUser> FindInvokingUser(std::string* why);

// What a program of `user` gets as its whole environment: HOME, USER, LOGNAME, SHELL and a plain
// PATH of that user, and this process's session variables and locale.
std::vector<std::string> UserEnvironment(const InvokingUser& user);

// Starts `path` (absolute, no shell) with `args` (args[0] the program name) as `user`: in the
// child the supplementary groups, the gid and the uid are dropped in that order before the exec,
// with `env` as its environment, /dev/null as stdin, stdout and stderr, no other descriptors and
// a session of its own. Not waited for, and no zombie is left. True once the program runs; false
// with `*error` (an errno) when a step failed.
bool StartAsUser(const std::string& path, const std::vector<std::string>& args,
                 const InvokingUser& user, const std::vector<std::string>& env, int* error);

}  // namespace platform::process
