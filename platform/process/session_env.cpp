#include "platform/process/session_env.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <regex>
#include <vector>

#include "platform/paths/paths.h"
#include "platform/paths/safe_file.h"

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
std::string OwnedBy(const std::string& path, mode_t type, uid_t uid, const std::string& what) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != type || st.st_uid != uid) {
    return std::string("not ") + what + " of uid " + std::to_string(uid);
  }
  return {};
}

bool Matches(const std::string& value, const char* pattern) {
  return std::regex_match(value, std::regex(pattern));
}

// More than any cookie file holds; a bigger one is not taken.
constexpr off_t kCookieLimit = 64 * 1024;

// Opens the cookie file at `path` once, never through a link at its name, and answers why it is
// not a regular file of `uid`'s (empty when it is, with *fd open on it).
std::string OpenCookie(const std::string& path, uid_t uid, int* fd) {
  *fd = -1;
  if (path.empty() || path[0] != '/' || path.find("/../") != std::string::npos ||
      (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0)) {
    return "not an absolute path";
  }
  // Non-blocking: a FIFO at the name must not hold the start.
  const int opened = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat st {};
  if (opened < 0 || fstat(opened, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid) {
    if (opened >= 0) close(opened);
    return "not a file of uid " + std::to_string(uid);
  }
  if (st.st_size > kCookieLimit) {
    close(opened);
    return "larger than " + std::to_string(kCookieLimit) + " bytes";
  }
  *fd = opened;
  return {};
}

// Copies what `from` holds into a fresh 0600 file of root's in `folder`; answers its path, or
// empty with *why.
std::string CopyCookie(int from, const std::string& folder, std::string* why) {
  std::string bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::string("cannot read it: ") + std::strerror(errno);
      return {};
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > static_cast<size_t>(kCookieLimit)) {
      *why = "larger than " + std::to_string(kCookieLimit) + " bytes";
      return {};
    }
  }
  std::string path = folder + "/tobrelquin-xauth-XXXXXX";
  const int to = mkostemp(path.data(), O_CLOEXEC);
  if (to < 0) {
    *why = "cannot make root's copy in " + folder + ": " + std::strerror(errno);
    return {};
  }
  const bool written = platform::paths::WriteAll(to, bytes) && fchmod(to, 0600) == 0;
  close(to);
  if (!written) {
    unlink(path.c_str());
    *why = "cannot write root's copy in " + folder;
    return {};
  }
  return path;
}

// What the scrub changed of the session values the user gave, for the user's own programs.
struct UserSession {
  std::optional<std::string> cookie;  // the user's XAUTHORITY where root's copy replaced it
  bool busPlaced = false;             // DBUS_SESSION_BUS_ADDRESS is the scrub's "disabled:"
};

UserSession& TheUserSession() {
  static UserSession session;
  return session;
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
  if (IsLocaleVariable(name) || name == "TOBRELQUIN_AUTO_CONNECT") {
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

bool IsLocaleVariable(const std::string& name) {
  return name == "LANG" || name == "LANGUAGE" || name.rfind("LC_", 0) == 0;
}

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
    int fd = -1;
    std::string why = OpenCookie(value, uid, &fd);
    if (fd >= 0) close(fd);
    return why;
  }
  if (name == "WAYLAND_DISPLAY") {
    // A socket name in the user's runtime folder.
    if (!Matches(value, "[A-Za-z0-9_-][A-Za-z0-9._-]{0,63}")) return "not a socket name";
    return OwnedBy(runtime + "/" + value, S_IFSOCK, uid, "a socket in " + runtime);
  }
  if (IsLocaleVariable(name)) {
    // glibc takes a value with a slash as a folder of locale files to parse.
    if (Matches(value, name == "LANGUAGE" ? "[A-Za-z0-9_.@:-]*" : "[A-Za-z0-9_.@-]*")) return {};
    return "not a locale name";
  }
  if (name == "XDG_SESSION_TYPE") {
    if (Matches(value, "[a-z0-9]{1,16}")) return {};
    return "not a session type";
  }
  return "not a session variable";
}

CookieCopy::~CookieCopy() {
  if (!path_.empty()) unlink(path_.c_str());
}

CookieCopy::CookieCopy(CookieCopy&& other) noexcept : path_(std::exchange(other.path_, {})) {}

CookieCopy& CookieCopy::operator=(CookieCopy&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) unlink(path_.c_str());
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

CookieCopy ScrubInvokedEnvironment(const std::function<void(const std::string&)>& log,
                                   const ScrubOptions& options) {
  UserSession& user = TheUserSession();
  user = UserSession{};
  CookieCopy cookie;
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
  std::vector<std::string> names(std::begin(kSessionVariables), std::end(kSessionVariables));
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (IsLocaleVariable(name)) names.push_back(name);
  }
  for (const std::string& name : names) {
    const char* value = std::getenv(name.c_str());
    if (!value) continue;
    std::string why;
    if (!uid) {
      // No bus at all is anyone's.
      if (name != "DBUS_SESSION_BUS_ADDRESS" || std::string(value) != "disabled:") {
        why = "no invoking uid to check it against";
      }
    } else if (name == "XAUTHORITY") {
      // Read here, once: the user may change what the name points at afterwards.
      int fd = -1;
      why = OpenCookie(value, *uid, &fd);
      if (fd >= 0) {
        const std::string copy = CopyCookie(fd, options.cookieFolder, &why);
        close(fd);
        if (!copy.empty()) {
          user.cookie = value;
          cookie = CookieCopy(copy);
          setenv("XAUTHORITY", copy.c_str(), 1);
        }
      }
    } else {
      why = SessionValueProblem(name, value, *uid, options.runUserRoot);
    }
    if (why.empty()) continue;
    unsetenv(name.c_str());
    log("dropping " + name + " from the session: " + why);
  }
  // Without an address libdbus would ask dbus-launch, which takes one from any program on the
  // display, and the accessibility bridge would take the one the session bus or the display's
  // root window names.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    user.busPlaced = true;
  }
  if (const char* given = std::getenv("AT_SPI_BUS_ADDRESS");
      given && std::string(given) != "disabled:") {
    log("ignoring AT_SPI_BUS_ADDRESS: root connects to no accessibility bus");
  }
  if (forAUser) KeepOnlyTheList(options);
  setenv("AT_SPI_BUS_ADDRESS", "disabled:", 1);
  return cookie;
}

std::vector<std::string> SessionForTheUser() {
  const UserSession& user = TheUserSession();
  std::vector<std::string> out;
  for (const char* name : kSessionVariables) {
    const std::string n = name;
    if (n == "XAUTHORITY" && user.cookie) {
      out.push_back(n + "=" + *user.cookie);
      continue;
    }
    if (n == "DBUS_SESSION_BUS_ADDRESS" && user.busPlaced) continue;
    if (const char* v = std::getenv(name)) out.push_back(n + "=" + v);
  }
  return out;
}

}  // namespace platform::process
