#include "platform/process/relaunch.h"

#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/sys_error.h"

extern char** environ;

namespace platform::process {
namespace {

constexpr const char* kPkexec = "/usr/bin/pkexec";
constexpr const char* kEnv = "/usr/bin/env";

// What a window needs to reach the user's desktop session from the elevated copy.
constexpr const char* kSessionVars[] = {
    "DISPLAY",        "XAUTHORITY",      "WAYLAND_DISPLAY",          "XDG_RUNTIME_DIR",
    "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS", "QT_QPA_PLATFORM",
};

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

std::vector<std::string> RelaunchArgv(const std::string& executable,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kPkexec, kEnv};
  for (const char* name : kSessionVars) {
    const char* v = std::getenv(name);
    if (v && *v) argv.push_back(std::string(name) + "=" + v);
  }
  argv.push_back(executable);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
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
  std::vector<std::string> argv = RelaunchArgv(self, args);
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, kPkexec, nullptr, nullptr, cargv.data(), environ);
  if (rc != 0) {
    SetErr(err, "posix_spawn pkexec failed: " + ErrnoText(rc));
    return false;
  }
  return true;
}

}  // namespace platform::process
