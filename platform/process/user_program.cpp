/*
 * Finds the user who invoked an elevated process and starts programs as that user.
 * FindInvokingUser turns the starting uid into ids, groups and names, UserEnvironment builds an
 * environment from those, and StartAsUser takes both. It forks twice: the middle child exits at
 * once and is reaped, while the grandchild resets its signals and descriptors, gives up root and
 * calls exec. An errno travels back over a close-on-exec pipe, and end of file means success.
 */
#include "platform/process/user_program.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/process/session_env.h"

extern char** environ;

namespace platform::process {
namespace {

// Everything the child needs, laid out before the fork, since building strings or vectors
// afterwards could allocate while another thread held the allocator's lock at the fork. It owns
// nothing; the pointers refer to StartAsUser's locals and arguments.
struct Exec {
  const char* path;
  char** argv;
  char** envp;
  uid_t uid;
  gid_t gid;
  const gid_t* groups;
  size_t groupCount;
};

[[noreturn]] void Report(int fd, int e) {
  ssize_t n = write(fd, &e, sizeof e);
  (void)n;
  _exit(127);
}

// Between fork and exec only async-signal-safe calls: the parent has other threads.
[[noreturn]] void ExecAsUser(const Exec& x, int reportFd) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Apart from the host: its terminal's signals and its end do not reach the program.
  if (setsid() < 0) Report(reportFd, errno);
  const int null = open("/dev/null", O_RDWR);
  if (null < 0) Report(reportFd, errno);
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  if (reportFd <= 2) Report(reportFd, EBADF);
  // Nothing of root's (the tun device, the lock, sockets) goes with it but the report pipe,
  // which closes itself on exec.
  if ((reportFd > 3 && close_range(3, static_cast<unsigned>(reportFd - 1), 0) != 0) ||
      close_range(static_cast<unsigned>(reportFd + 1), ~0u, 0) != 0) {
    Report(reportFd, errno);
  }
  // Groups first, then the gid, then the uid: each later step takes away the right to the earlier.
  if (setgroups(x.groupCount, x.groups) != 0) Report(reportFd, errno);
  if (setgid(x.gid) != 0) Report(reportFd, errno);
  if (setuid(x.uid) != 0) Report(reportFd, errno);
  // Confirms the drop by its result: real and effective ids must match, and taking root back must
  // fail. If setuid(0) succeeds, the program is not started and EPERM is reported.
  if (getuid() != x.uid || geteuid() != x.uid || getgid() != x.gid || getegid() != x.gid ||
      setuid(0) == 0) {
    Report(reportFd, EPERM);
  }
  if (chdir("/") != 0) Report(reportFd, errno);
  execve(x.path, x.argv, x.envp);
  Report(reportFd, errno);
}

// The pointers refer into strings, so that vector must outlive the result and stay unchanged; the
// closing null marks the end of argv and envp for execve.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::optional<InvokingUser> FindInvokingUser(std::string* why) {
  const std::optional<uid_t> uid = StartInvokingUid();
  if (!uid) {
    *why = "no invoking user (PKEXEC_UID, SUDO_UID or DOAS_USER naming one user)";
    return std::nullopt;
  }
  if (*uid == 0) {
    *why = "the invoking user is root";
    return std::nullopt;
  }
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(*uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) {
    *why = "no user entry for uid " + std::to_string(*uid);
    return std::nullopt;
  }
  InvokingUser user;
  user.uid = *uid;
  user.gid = pw.pw_gid;
  user.name = pw.pw_name ? pw.pw_name : "";
  user.home = pw.pw_dir ? pw.pw_dir : "/";
  user.shell = pw.pw_shell ? pw.pw_shell : "/bin/sh";
  // When the array is too small, getgrouplist returns -1 and stores the needed size in count: a
  // user in 40 groups fails with 32, then fits on the second pass. Further tries cover a list that
  // grows in between.
  int count = 32;
  for (int attempt = 0; attempt < 4; ++attempt) {
    user.groups.resize(static_cast<size_t>(count));
    if (getgrouplist(user.name.c_str(), user.gid, user.groups.data(), &count) >= 0) {
      user.groups.resize(static_cast<size_t>(count));
      return user;
    }
  }
  *why = "the groups of uid " + std::to_string(*uid) + " cannot be read";
  return std::nullopt;
}

std::vector<std::string> UserEnvironment(const InvokingUser& user) {
  std::vector<std::string> env = {
      "HOME=" + user.home, "USER=" + user.name, "LOGNAME=" + user.name, "SHELL=" + user.shell,
      "PATH=/usr/local/bin:/usr/bin:/bin"};
  for (const std::string& value : SessionForTheUser()) env.push_back(value);
  // This loop copies only locale entries; anything else in environ is passed over.
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("LANG=", 0) == 0 || entry.rfind("LANGUAGE=", 0) == 0 ||
        entry.rfind("LC_", 0) == 0) {
      env.push_back(entry);
    }
  }
  return env;
}

bool StartAsUser(const std::string& path, const std::vector<std::string>& args,
                 const InvokingUser& user, const std::vector<std::string>& env, int* error) {
  int ignored = 0;
  if (!error) error = &ignored;
  *error = 0;
  if (path.empty() || path[0] != '/' || args.empty()) {
    *error = EINVAL;
    return false;
  }
  std::vector<std::string> argStrings = args;
  std::vector<std::string> envStrings = env;
  std::vector<char*> argv = Pointers(argStrings);
  std::vector<char*> envp = Pointers(envStrings);
  const Exec x{path.c_str(), argv.data(), envp.data(), user.uid, user.gid,
               user.groups.data(), user.groups.size()};
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    *error = errno;
    return false;
  }
  const pid_t middle = fork();
  if (middle == 0) {
    // The middle child only starts the program and leaves: the program is then nobody's child
    // here, and no zombie waits for the host.
    close(report[0]);
    const pid_t pid = fork();
    if (pid == 0) ExecAsUser(x, report[1]);
    if (pid < 0) Report(report[1], errno);
    _exit(0);
  }
  close(report[1]);
  if (middle < 0) {
    *error = errno;
    close(report[0]);
    return false;
  }
  // Waiting here before reading the pipe does not wait for the program: the middle child exits
  // right after its own fork, and an errno fits in the pipe's buffer.
  while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Nothing to read means the exec went through.
  int childError = 0;
  ssize_t n;
  // The read returns once an errno arrives or the last write end closes, so it holds the caller
  // until the grandchild has gone through exec or ended.
  do {
    n = read(report[0], &childError, sizeof childError);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childError)) {
    *error = childError ? childError : ECHILD;
    return false;
  }
  return true;
}

}  // namespace platform::process
