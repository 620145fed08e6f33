#include "platform/process/web_account.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

namespace platform::process {
namespace {

// No libcap: the two system calls are all it takes.
bool Capabilities(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &header, data) == 0;
}

bool ClearCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2] = {};
  return syscall(SYS_capset, &header, none) == 0;
}

}  // namespace

std::optional<WebAccount> FindWebAccount(std::string* whyNot) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  std::string why;
  if (getpwnam_r(kWebAccountName, &pw, buf.data(), buf.size(), &found) != 0 || !found) {
    why = std::string("the account ") + kWebAccountName +
          " is missing; scripts/setup (or packaging/create-web-account) creates it";
  } else if (pw.pw_uid == 0 || pw.pw_gid == 0) {
    why = std::string("the account ") + kWebAccountName + " has root's uid or gid";
  } else {
    return WebAccount{pw.pw_name, pw.pw_uid, pw.pw_gid};
  }
  if (whyNot) *whyNot = why;
  return std::nullopt;
}

int DropToWebAccount(const WebAccount& a) {
  if (a.uid == 0 || a.gid == 0) return 1;
  // Groups first, then the gid, then the uid: each later step takes away the right to the earlier.
  if (setgroups(0, nullptr) != 0) return 2;
  if (setresgid(a.gid, a.gid, a.gid) != 0) return 3;
  if (setresuid(a.uid, a.uid, a.uid) != 0) return 4;
  // Leaving uid 0 clears the permitted and effective sets, not the inheritable one.
  if (!ClearCapabilities()) return 5;
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  if (getresuid(&ru, &eu, &su) != 0 || ru != a.uid || eu != a.uid || su != a.uid) return 6;
  if (getresgid(&rg, &eg, &sg) != 0 || rg != a.gid || eg != a.gid || sg != a.gid) return 7;
  if (getgroups(0, nullptr) != 0) return 8;
  if (setuid(0) == 0 || seteuid(0) == 0 || setgid(0) == 0 || setegid(0) == 0) return 9;
  __user_cap_data_struct caps[2] = {};
  if (!Capabilities(caps)) return 10;
  for (const auto& c : caps) {
    if (c.effective || c.permitted || c.inheritable) return 11;
  }
  return 0;
}

}  // namespace platform::process
