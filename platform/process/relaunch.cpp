/*
 * Starts another copy of the running executable through pkexec and carries the session variables
 * across to it. RelaunchElevated finds its own path, lets the polkit policy file decide between
 * two argument layouts, and hands the result to SpawnAndAwaitExec, which polls the child until it
 * changes its name or ends. ApplySessionArguments is the receiving side of the direct layout: it
 * turns those arguments back into environment variables, so it has to run before anything reads
 * them.
 */
#include "platform/process/relaunch.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/process/session_env.h"
#include "platform/sys_error.h"

extern char** environ;

namespace platform::process {
namespace {

constexpr const char* kPkexec = "/usr/bin/pkexec";
constexpr const char* kEnv = "/usr/bin/env";
constexpr const char* kSessionArg = "--session-env=";

std::string SelfPath() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  return std::string(buf.data(), static_cast<size_t>(n));
}

void SetErr(std::string* err, const std::string& text) {
  if (err) *err = text;
}

}  // namespace

bool PolkitActionNames(const std::string& policyPath, const std::string& executable) {
  std::ifstream in(policyPath);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A plain text match, not XML parsing. The path must follow the key at once and end at the next
  // tag, so an entry for /opt/app2 does not match /opt/app.
  return text.find("\"org.freedesktop.policykit.exec.path\">" + executable + "<") !=
         std::string::npos;
}

std::vector<std::string> RelaunchArgv(const std::string& executable,
                                      const std::vector<std::string>& args, bool direct) {
  std::vector<std::string> argv = {kPkexec};
  // An installed copy has its own polkit action, so the prompt names the client and the
  // session goes along as arguments; elsewhere env carries it into the elevated copy.
  std::vector<std::string> session;
  for (const char* name : kSessionVariables) {
    const char* v = std::getenv(name);
    if (v && *v) session.push_back(std::string(direct ? kSessionArg : "") + name + "=" + v);
  }
  if (!direct) {
    // pkexec clears most of the environment, so env sets the pairs again: pkexec, env, NAME=value,
    // executable, args. The direct layout is pkexec, executable, --session-env=NAME=value, args.
    argv.push_back(kEnv);
    argv.insert(argv.end(), session.begin(), session.end());
  }
  argv.push_back(executable);
  if (direct) argv.insert(argv.end(), session.begin(), session.end());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

int ApplySessionArguments(int argc, char** argv) {
  // Without even a program path there is nothing to take out.
  if (argc < 1) return argc;
  const size_t prefix = std::strlen(kSessionArg);
  // Compacts argv in place: out never passes i, so no unread entry is overwritten. From "prog
  // --session-env=A=1 -v" remain "prog -v" and a count of 2.
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.compare(0, prefix, kSessionArg) != 0) {
      argv[out++] = argv[i];
      continue;
    }
    const std::string pair = a.substr(prefix);
    const size_t eq = pair.find('=');
    // A session argument without '=' is dropped, not passed on.
    if (eq == std::string::npos) continue;
    const std::string name = pair.substr(0, eq);
    // Only the session's own variables, never one that changes what the process loads.
    for (const char* known : kSessionVariables) {
      // The value starts after the first '=', so it may hold further ones. A variable already set
      // is replaced.
      if (name == known) setenv(known, pair.c_str() + eq + 1, 1);
    }
  }
  // Keeps argv[argc] null for the new, smaller count.
  if (out < argc) argv[out] = nullptr;
  return out;
}

bool RelaunchElevated(const std::vector<std::string>& args, std::string* err) {
  std::string self = SelfPath();
  if (self.empty() || self[0] != '/') {
    SetErr(err, "cannot read /proc/self/exe");
    return false;
  }
  if (access(kPkexec, X_OK) != 0) {
    SetErr(err, std::string(kPkexec) + " not available");
    return false;
  }
  // pkexec asks first and then becomes the program; the user's answer can take a while.
  const bool direct = PolkitActionNames(kPolkitAction, self);
  return SpawnAndAwaitExec(RelaunchArgv(self, args, direct), std::chrono::minutes(2), err);
}

bool SpawnAndAwaitExec(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                       std::string* err) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    SetErr(err, "program path must be absolute");
    return false;
  }
  // posix_spawn wants pointers to writable strings; cargv points into copy, which must stay
  // unchanged until the spawn.
  std::vector<std::string> copy = argv;
  std::vector<char*> cargv;
  for (auto& a : copy) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, copy[0].c_str(), nullptr, nullptr, cargv.data(), environ);
  if (rc != 0) {
    SetErr(err, "posix_spawn " + copy[0] + " failed: " + ErrnoText(rc));
    return false;
  }
  // The kernel's name of the process: the launcher's until it executes the next program.
  std::string launcher = copy[0].substr(copy[0].rfind('/') + 1).substr(0, 15);
  // The kernel keeps only 15 bytes of a name in comm, so the launcher's name is cut to match; a
  // longer one would look changed at once.
  const std::string commPath = "/proc/" + std::to_string(pid) + "/comm";
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // A child that ended with status 0 between two polls counts as started. A death by signal is
      // reported as 128 plus its number, so SIGTERM gives 143.
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
      SetErr(err, copy[0] + " refused (status " +
                      std::to_string(WIFEXITED(status) ? WEXITSTATUS(status)
                                                       : 128 + WTERMSIG(status)) + ")");
      return false;
    }
    std::ifstream comm(commPath);
    std::string name;
    // A new name means the launcher has executed the next program; in the env layout "env" is
    // enough. The child runs on.
    if (std::getline(comm, name) && !name.empty() && name != launcher) return true;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGTERM);
      // Reaps the stopped child so that no zombie is left.
      waitpid(pid, &status, 0);
      SetErr(err, copy[0] + " gave no answer in time");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace platform::process
