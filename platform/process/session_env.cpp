#include "platform/process/session_env.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <vector>

#include "platform/paths/paths.h"

extern char** environ;

namespace platform::process {
namespace {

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

std::optional<uid_t> UidOfName(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return found->pw_uid;
}

bool Kept(const std::string& name, const ScrubOptions& options) {
  for (const char* n : kSessionVariables) {
    if (name == n) return true;
  }
  for (const char* n : kInvokingUserMarkers) {
    if (name == n) return true;
  }
  if (name == "LANG" || name == "LANGUAGE" || name.rfind("LC_", 0) == 0 ||
      name == "TOBRELQUIN_AUTO_CONNECT") {
    return true;
  }
  for (const std::string& prefix : options.keptPrefixes) {
    if (!prefix.empty() && name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Everything but the list goes: under sudo -E or a doas keepenv the user's whole environment
// arrives, and any of it may change what the libraries below the host read or load.
void KeepOnlyTheList(const ScrubOptions& options) {
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    names.push_back(entry.substr(0, entry.find('=')));
  }
  for (const std::string& name : names) {
    if (!Kept(name, options)) unsetenv(name.c_str());
  }
  setenv("PATH", kSystemPath, 1);
  const std::string home = platform::paths::PasswdHomeDir();
  setenv("HOME", home.empty() ? "/root" : home.c_str(), 1);
}

}  // namespace

bool StartedForAUser() {
  for (const char* marker : kInvokingUserMarkers) {
    if (std::getenv(marker)) return true;
  }
  return false;
}

std::optional<uid_t> InvokingUid() {
  std::optional<uid_t> uid;
  for (const char* marker : kInvokingUserMarkers) {
    const char* value = std::getenv(marker);
    if (!value) continue;
    const std::optional<uid_t> named =
        std::string(marker) == "DOAS_USER" ? UidOfName(value) : ParseUid(value);
    if (!named || (uid && *uid != *named)) return std::nullopt;
    uid = named;
  }
  return uid;
}

std::optional<uid_t> StartInvokingUid() {
  static const std::optional<uid_t> uid = InvokingUid();
  return uid;
}

std::string SessionValueProblem(const std::string& name, const std::string& value, uid_t uid,
                                const std::string& runUserRoot) {
  const std::string runtime = runUserRoot + "/" + std::to_string(uid);
  if (name == "QT_QPA_PLATFORM") {
    if (value == "xcb" || value == "wayland" || value == "wayland;xcb" || value == "offscreen") {
      return {};
    }
    return "not xcb, wayland, \"wayland;xcb\" or offscreen";
  }
  if (name == "XDG_RUNTIME_DIR") {
    if (value != runtime) return "not " + runtime;
    return OwnedBy(value, S_IFDIR, uid, "a folder");
  }
  if (name == "DBUS_SESSION_BUS_ADDRESS") {
    // No bus at all is every user's own; without a value libdbus might start one.
    if (value == "disabled:") return {};
    const std::string bus = "unix:path=" + runtime + "/bus";
    if (value != bus && !(value.rfind(bus + ",guid=", 0) == 0 &&
                          Matches(value.substr(bus.size() + 6), "[0-9a-f]{32}"))) {
      return "not " + bus;
    }
    return OwnedBy(runtime + "/bus", S_IFSOCK, uid, "a socket");
  }
  if (name == "DISPLAY") {
    // A host part makes the X connection a TCP one, to wherever it names.
    if (Matches(value, ":[0-9]{1,5}(\\.[0-9]{1,3})?")) return {};
    return "not a local display (:N or :N.S)";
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
                             const ScrubOptions& options) {
  const bool forAUser = StartedForAUser();
  if (forAUser) {
    for (const char* name : kLoadVariables) {
      if (!std::getenv(name)) continue;
      unsetenv(name);
      log("ignoring " + std::string(name) + " of the invoking user");
    }
  }
  // Root's own start is checked against root's own session.
  const std::optional<uid_t> uid = forAUser ? InvokingUid() : std::optional<uid_t>(0);
  for (const char* name : kSessionVariables) {
    const char* value = std::getenv(name);
    if (!value) continue;
    const std::string why = uid ? SessionValueProblem(name, value, *uid, options.runUserRoot)
                                : std::string("no invoking uid to check it against");
    if (why.empty()) continue;
    unsetenv(name);
    log("dropping " + std::string(name) + " from the session: " + why);
  }
  if (forAUser) KeepOnlyTheList(options);
}

}  // namespace platform::process
