/*
 * Works out per-user folders and the executable's own path from the environment, /proc and the
 * passwd database. The XDG folders fall back to HomeDir, which falls back to PasswdHomeDir, and a
 * failure travels up as an empty string.
 */
#include "platform/paths/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform::paths {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// XDG requires these to be absolute; a relative value is ignored.
std::string XdgOr(const char* name, const char* homeSuffix) {
  std::string v = Env(name);
  if (!v.empty() && v[0] == '/') return v;
  std::string home = HomeDir();
  // Without a home the suffix alone would pass for an absolute path, such as /.cache.
  if (home.empty()) return {};
  return home + homeSuffix;
}

}  // namespace

std::string ExecutablePath() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink cuts a long path without an error, so a full buffer counts as truncated; 4095 bytes
  // is the longest path accepted.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  return std::string(buf.data(), static_cast<size_t>(n));
}

std::string ExecutableDir() {
  const std::string path = ExecutablePath();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  // For a program directly under the root, substr would give an empty string, which means unknown.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string HomeDir() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  return PasswdHomeDir();
}

std::string PasswdHomeDir() {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return found->pw_dir;
  return {};
}

std::string DataHome() { return XdgOr("XDG_DATA_HOME", "/.local/share"); }

std::string ConfigHome() { return XdgOr("XDG_CONFIG_HOME", "/.config"); }

std::string CacheHome() { return XdgOr("XDG_CACHE_HOME", "/.cache"); }

std::string TempDir() {
  std::string t = Env("TMPDIR");
  return t.empty() ? std::string("/tmp") : t;
}

}  // namespace platform::paths
