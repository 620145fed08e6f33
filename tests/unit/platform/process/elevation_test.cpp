// What counts as holding capabilities for a copy that is not root: CAP_NET_ADMIN in the
// effective, the permitted (a file capability's "+p") or the ambient set, each in a real
// process of nobody's; none at all does not.
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include "platform/process/elevation.h"

namespace {

constexpr uid_t kNobody = 65534;
constexpr uint32_t kNetAdmin = uint32_t{1} << CAP_NET_ADMIN;

struct Sets {
  const char* name;
  bool effective, permitted, inheritable, ambient;
  bool holds;
};

// In a child of nobody's that has exactly these sets: 1 when HasCapabilities says so, 0 when
// not, 2 when the sets could not be made.
int HoldsIn(const Sets& s) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setgroups(0, nullptr) != 0 ||
        setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) {
      _exit(2);
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    data[0].effective = s.effective ? kNetAdmin : 0;
    data[0].permitted = s.permitted ? kNetAdmin : 0;
    data[0].inheritable = s.inheritable ? kNetAdmin : 0;
    if (syscall(SYS_capset, &header, data) != 0) _exit(2);
    if (s.ambient && prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0) != 0) {
      _exit(2);
    }
    const platform::process::CapabilitySets read = platform::process::ReadCapabilities();
    if (read.ambient != (s.ambient ? kNetAdmin : 0)) _exit(2);
    _exit(platform::process::HasCapabilities() ? 1 : 0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(Elevation, EffectivePermittedAndAmbientCapabilitiesAllCount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand capabilities to nobody";
  const Sets cases[] = {
      {"effective", true, true, false, false, true},
      {"permitted only", false, true, false, false, true},
      {"ambient, not effective", false, true, true, true, true},
      {"none", false, false, false, false, false},
  };
  for (const Sets& s : cases) {
    EXPECT_EQ(HoldsIn(s), s.holds ? 1 : 0) << s.name;
  }
  EXPECT_TRUE(platform::process::HasCapabilities());  // root's own
}

}  // namespace
