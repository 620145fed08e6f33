#include "platform/process/web_account.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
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

TEST(WebAccount, IsTheClientsOwnAndNeverRoot) {
  std::string whyNot;
  const auto account = FindWebAccount(&whyNot);
  ASSERT_TRUE(account.has_value()) << whyNot;
  EXPECT_EQ(account->name, "tobrelquin-web");
  EXPECT_NE(account->uid, 0u);
  EXPECT_NE(account->gid, 0u);
}

// On a machine whose user database has no usable tobrelquin-web (a private /etc/passwd in a
// mount namespace of the child's), nothing is taken, nobody and daemon included, and the answer
// says what is wrong.
TEST(WebAccount, WithoutAUsableOwnAccountNoneIsTaken) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const std::string others =
      "root:x:0:0:root:/root:/bin/bash\n"
      "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
      "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
  const std::string missing =
      "the account tobrelquin-web is missing; scripts/setup (or packaging/create-web-account) "
      "creates it";
  const std::string roots = "the account tobrelquin-web has root's uid or gid";
  struct Case {
    std::string entry;  // tobrelquin-web's line, if any
    std::string whyNot;
  };
  const Case cases[] = {
      {"", missing},
      {"tobrelquin-web:x:0:4711::/nonexistent:/usr/sbin/nologin\n", roots},
      {"tobrelquin-web:x:4711:0::/nonexistent:/usr/sbin/nologin\n", roots},
      {"tobrelquin-web:x:4711:4712::/nonexistent:/usr/sbin/nologin\n", ""},
  };
  char folder[] = "/tmp/tbq-webaccount-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string passwd = std::string(folder) + "/passwd";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    std::ofstream(passwd, std::ios::trunc) << others << c.entry;
    const int code = InChild([&] {
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
        return 90;
      }
      std::string whyNot;
      const auto account = FindWebAccount(&whyNot);
      if (c.whyNot.empty()) {
        return account && account->name == "tobrelquin-web" && account->uid == 4711 &&
                       account->gid == 4712
                   ? 0
                   : 91;
      }
      return !account && whyNot == c.whyNot ? 0 : 92;
    });
    EXPECT_EQ(code, 0);
  }
  std::filesystem::remove_all(folder);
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
