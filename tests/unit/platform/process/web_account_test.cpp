#include "platform/process/web_account.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace {

using platform::process::DropToWebAccount;
using platform::process::FindWebAccount;
using platform::process::WebAccount;

// The fields of /proc/self/status, as the kernel sees this process.
std::map<std::string, std::string> Status() {
  std::ifstream in("/proc/self/status");
  std::map<std::string, std::string> out;
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    out[line.substr(0, colon)] = value;
  }
  return out;
}

// Runs `body` in a child and answers its exit code: the drop is for good, so not in this process.
int InChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(WebAccount, IsTheClientsOwnElseNobodyAndNeverRoot) {
  const auto account = FindWebAccount();
  ASSERT_TRUE(account.has_value()) << "neither tobrelquin-web nor nobody exists";
  EXPECT_TRUE(account->name == "tobrelquin-web" || account->name == "nobody") << account->name;
  EXPECT_NE(account->uid, 0u);
  EXPECT_NE(account->gid, 0u);
}

// Root with supplementary groups and an inheritable capability, as a caller may leave them:
// after the drop the kernel shows the account in every id, no group and no capability, and root
// cannot be had back; a second drop (no longer root) fails instead of going on half done.
TEST(WebAccount, TheDropLeavesNothingOfRootsAndFailsWhereItCannotHold) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const auto account = FindWebAccount();
  ASSERT_TRUE(account.has_value());
  const int code = InChild([&] {
    const gid_t groups[] = {0, 4, 27};
    if (setgroups(3, groups) != 0) return 90;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    if (syscall(SYS_capget, &header, caps) != 0) return 91;
    caps[0].inheritable = 1u << CAP_NET_ADMIN;
    if (syscall(SYS_capset, &header, caps) != 0) return 92;

    if (DropToWebAccount(*account) != 0) return 93;
    const auto s = Status();
    const std::string uid = std::to_string(account->uid), gid = std::to_string(account->gid);
    if (s.at("Uid") != uid + "\t" + uid + "\t" + uid + "\t" + uid) return 94;
    if (s.at("Gid") != gid + "\t" + gid + "\t" + gid + "\t" + gid) return 95;
    if (!s.at("Groups").empty()) return 96;
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
      if (s.at(set) != "0000000000000000") return 97;
    }
    if (setuid(0) == 0 || setgid(0) == 0) return 98;
    return DropToWebAccount(*account) == 0 ? 99 : 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(WebAccount, AnAccountOfRootsIsRefusedBeforeAnyStep) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const int code = InChild([] {
    if (DropToWebAccount(WebAccount{"root-group", 65534, 0}) != 1) return 1;
    if (DropToWebAccount(WebAccount{"toor", 0, 65534}) != 1) return 2;
    return geteuid() == 0 && getegid() == 0 ? 0 : 3;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
