#include "platform/process/session_env.h"

#include <sys/stat.h>

#include <cstdlib>
#include <regex>

namespace platform::process {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::optional<uid_t> ParseUid(const std::string& text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v >= static_cast<uid_t>(-1)) return std::nullopt;
  return static_cast<uid_t>(v);
}

// The name itself must be of `type` and the user's: a link there could point anywhere.
std::string OwnedBy(const std::string& path, mode_t type, uid_t uid, const char* what) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != type || st.st_uid != uid) {
    return std::string("not ") + what + " of uid " + std::to_string(uid);
  }
  return {};
}

bool Matches(const std::string& value, const char* pattern) {
  return std::regex_match(value, std::regex(pattern));
}

}  // namespace

bool StartedForAUser() { return std::getenv("PKEXEC_UID") || std::getenv("SUDO_UID"); }

std::optional<uid_t> InvokingUid() {
  if (std::getenv("PKEXEC_UID")) return ParseUid(Env("PKEXEC_UID"));
  return ParseUid(Env("SUDO_UID"));
}

std::string SessionValueProblem(const std::string& name, const std::string& value, uid_t uid,
                                const std::string& runUserRoot) {
  const std::string runtime = runUserRoot + "/" + std::to_string(uid);
  if (name == "QT_QPA_PLATFORM") {
    if (value == "xcb" || value == "wayland" || value == "wayland;xcb") return {};
    return "not xcb, wayland or \"wayland;xcb\"";
  }
  if (name == "XDG_RUNTIME_DIR") {
    if (value != runtime) return "not " + runtime;
    return OwnedBy(value, S_IFDIR, uid, "a folder");
  }
  if (name == "DBUS_SESSION_BUS_ADDRESS") {
    const std::string bus = "unix:path=" + runtime + "/bus";
    if (value != bus && !(value.rfind(bus + ",guid=", 0) == 0 &&
                          Matches(value.substr(bus.size() + 6), "[0-9a-f]{32}"))) {
      return "not " + bus;
    }
    return OwnedBy(runtime + "/bus", S_IFSOCK, uid, "a socket");
  }
  if (name == "DISPLAY") {
    if (Matches(value, "[A-Za-z0-9.-]{0,253}:[0-9]{1,5}(\\.[0-9]{1,3})?")) return {};
    return "not of the form host:display.screen";
  }
  if (name == "XAUTHORITY") {
    if (value.empty() || value[0] != '/' || value.find("/../") != std::string::npos ||
        (value.size() >= 3 && value.compare(value.size() - 3, 3, "/..") == 0)) {
      return "not an absolute path";
    }
    return OwnedBy(value, S_IFREG, uid, "a file");
  }
  if (name == "WAYLAND_DISPLAY") {
    // A socket name in the user's runtime folder.
    if (Matches(value, "[A-Za-z0-9_-][A-Za-z0-9._-]{0,63}")) return {};
    return "not a socket name";
  }
  if (name == "XDG_SESSION_TYPE") {
    if (Matches(value, "[a-z0-9]{1,16}")) return {};
    return "not a session type";
  }
  return "not a session variable";
}

void ScrubInvokedEnvironment(const std::function<void(const std::string&)>& log,
                             const std::string& runUserRoot) {
  if (!StartedForAUser()) return;
  for (const char* name : kLoadVariables) {
    if (!std::getenv(name)) continue;
    unsetenv(name);
    log("ignoring " + std::string(name) + " of the invoking user");
  }
  const std::optional<uid_t> uid = InvokingUid();
  for (const char* name : kSessionVariables) {
    const char* value = std::getenv(name);
    if (!value) continue;
    const std::string why = uid ? SessionValueProblem(name, value, *uid, runUserRoot)
                                : std::string("no invoking uid to check it against");
    if (why.empty()) continue;
    unsetenv(name);
    log("dropping " + std::string(name) + " from the session: " + why);
  }
}

}  // namespace platform::process
