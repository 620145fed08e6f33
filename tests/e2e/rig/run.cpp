// Running commands on the host with a time limit and captured output.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "rig/rig.h"
#include "rig/rig_internal.h"

namespace rig {

bool IsRoot() { return geteuid() == 0; }

// A normal exit keeps its own code; a death by signal becomes 128 plus the signal number, as
// shells report it, so SIGKILL (9) gives 137.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::vector<char*> ArgvPointers(std::vector<std::string>& argv) {
  std::vector<char*> p;
  for (auto& a : argv) p.push_back(a.data());
  p.push_back(nullptr);
  return p;
}

CmdResult Run(const std::vector<std::string>& argv_in, Millis limit) {
  CmdResult r;
  if (argv_in.empty()) return r;
  std::vector<std::string> argv = argv_in;
  std::vector<char*> args = ArgvPointers(argv);
  int fds[2];
  // Both ends close themselves on exec, so a program started by another thread cannot keep the
  // write end open; the dup2 copies below lack the flag and survive as stdout and stderr.
  if (pipe2(fds, O_CLOEXEC) != 0) throw RigError("pipe: " + std::string(strerror(errno)));
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    throw RigError("fork: " + std::string(strerror(errno)));
  }
  if (pid == 0) {
    // The child leads a group of its own, so that kill(-pid) on a timeout also reaches what the
    // command started in that group.
    setpgid(0, 0);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    execvp(args[0], args.data());
    dprintf(2, "exec %s: %s\n", args[0], strerror(errno));
    _exit(127);
  }
  setpgid(pid, pid);  // also from the parent, so the kill below can never miss the group
  // While the parent holds a write end, read would never report end of file.
  close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool eof = false;
  int status = 0;
  bool reaped = false;
  char buf[4096];
  // Exit and end of output can come in either order: after an exit the rest is drained, after an
  // early close of the output only the exit is awaited, still under the deadline.
  while (!eof || !reaped) {
    if (!reaped) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) reaped = true;
    }
    if (reaped && !eof) {
      // The command is gone; take what is buffered and stop (a daemon it left may hold the pipe).
      fcntl(fds[0], F_SETFL, O_NONBLOCK);
      ssize_t n;
      while ((n = read(fds[0], buf, sizeof buf)) > 0) r.output.append(buf, n);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timed_out = true;
      kill(-pid, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait can count on an exit; without it the child
      // would stay a zombie.
      if (!reaped) waitpid(pid, &status, 0);
      reaped = true;
      break;
    }
    if (!eof) {
      pollfd p{fds[0], POLLIN, 0};
      // The 20 ms cap brings a silent command back to the exit and deadline checks.
      if (poll(&p, 1, 20) > 0) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) r.output.append(buf, n);
        else if (n == 0) eof = true;
      }
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  close(fds[0]);
  // After a timeout the status would normally decode to 137; -1 keeps that apart from a command
  // killed by something else.
  r.exit_code = r.timed_out ? -1 : DecodeStatus(status);
  return r;
}

CmdResult Sh(const std::string& script, Millis limit) {
  return Run({"/bin/sh", "-c", script}, limit);
}

// Run merges both streams, so the returned text holds stderr as well as stdout.
std::string ShOk(const std::string& script, Millis limit) {
  CmdResult r = Sh(script, limit);
  if (!r.ok()) {
    throw RigError("command failed (exit " + std::to_string(r.exit_code) +
                   (r.timed_out ? ", timed out" : "") + "): " + script + "\n" + r.output);
  }
  return r.output;
}

// The condition is tried before the clock, so a limit of 0 still tests it once, and a condition
// met during the last sleep counts.
bool WaitUntil(const std::function<bool()>& cond, Millis limit, Millis step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

bool WaitFile(const std::string& path, Millis limit) {
  return WaitUntil([&] { return access(path.c_str(), F_OK) == 0; }, limit);
}

std::string LogDir() {
#ifdef TBQ_BINARY_DIR
  std::string dir = std::string(TBQ_BINARY_DIR) + "/e2e_logs";
#else
  std::string dir = "/tmp/tbq_e2e_logs";
#endif
  std::filesystem::create_directories(dir);
  return dir;
}

Spawned::Spawned(std::vector<std::string> argv, std::vector<std::string> env,
                 const std::string& out) {
  if (argv.empty()) throw RigError("Spawned: empty argv");
  std::vector<char*> args = ArgvPointers(argv);
  std::vector<char*> envp = ArgvPointers(env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // With no group set in the attributes the child leads a new group whose id is its pid, which the
  // kill(-pid_) in Stop needs.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  const int rc = posix_spawn(&pid_, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    throw RigError("posix_spawn " + argv[0] + ": " + strerror(rc));
  }
}

Spawned::~Spawned() { Stop(); }

bool Spawned::Running() { return pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == 0; }

void Spawned::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

int Spawned::Wait(Millis limit) {
  if (pid_ <= 0) return -1;
  if (!WaitUntil([&] { return waitpid(pid_, &status_, WNOHANG) == pid_; }, limit, 20ms)) {
    return -1;
  }
  // Cleared only after the reap: Stop checks it before sending SIGKILL, and a reaped id may
  // already belong to another process.
  pid_ = -1;
  return DecodeStatus(status_);
}

void Spawned::Stop(Millis grace) {
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  if (Wait(grace) == -1 && pid_ > 0) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

std::vector<std::string> TestEnvironmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> all;
  for (char** e = environ; *e; ++e) all.emplace_back(*e);
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

}  // namespace rig
