// The desktop session of an elevated copy: who it was started for (pkexec, sudo or doas), which
// of the session values it brings the copy may keep, and what is left of the rest of its
// environment.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::process {

// What a window needs to reach the user's desktop from the elevated copy; a relaunch carries them.
inline constexpr const char* kSessionVariables[] = {
    "DISPLAY",          "XAUTHORITY",  "WAYLAND_DISPLAY",          "XDG_RUNTIME_DIR",
    "XDG_SESSION_TYPE", "DBUS_SESSION_BUS_ADDRESS", "QT_QPA_PLATFORM",
};

// What changes the code Qt or its web engine load: never taken from the user a copy runs for.
inline constexpr const char* kLoadVariables[] = {
    "QT_PLUGIN_PATH",           "QT_QPA_PLATFORM_PLUGIN_PATH", "QT_QPA_PLATFORMTHEME",
    "QT_STYLE_OVERRIDE",        "QT_QPA_GENERIC_PLUGINS",      "QTWEBENGINE_CHROMIUM_FLAGS",
    "QTWEBENGINEPROCESS_PATH",  "QTWEBENGINE_RESOURCES_PATH",  "QTWEBENGINE_LOCALES_PATH",
    "QML2_IMPORT_PATH",         "QML_IMPORT_PATH",
};

// What pkexec, sudo and doas leave to name the user they started a program for.
inline constexpr const char* kInvokingUserMarkers[] = {"PKEXEC_UID", "SUDO_UID", "DOAS_USER"};

// The PATH of a program started for a user: the system's folders only.
inline constexpr char kSystemPath[] =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Whether any of kInvokingUserMarkers is set: the process was started for another user.
bool StartedForAUser();

// The uid the markers name: PKEXEC_UID and SUDO_UID in plain decimal, DOAS_USER a user name.
// Nothing when none is set, one cannot be read, or two name different users.
std::optional<uid_t> InvokingUid();

// InvokingUid as it was at the first call (RunHost makes it before it touches the environment),
// for everything that acts for that user later.
std::optional<uid_t> StartInvokingUid();

// Whether `name` is a locale variable: LANG, LANGUAGE or LC_*.
bool IsLocaleVariable(const std::string& name);

// Why `value` of the session variable or locale variable `name` is not the session of `uid`;
// empty when it is. `runUserRoot` holds the users' runtime folders. XAUTHORITY is opened (never
// through a link) and must be a regular file of `uid`'s; WAYLAND_DISPLAY must name a socket of
// `uid`'s, not a link, in its runtime folder; locale values must be locale names, not paths.
std::string SessionValueProblem(const std::string& name, const std::string& value, uid_t uid,
                                const std::string& runUserRoot = "/run/user");

struct ScrubOptions {
  std::string runUserRoot = "/run/user";
  // Where root's copy of the display cookie is made.
  std::string cookieFolder = "/tmp";
  // Names a test host keeps beside the list below (each a prefix); the product has none.
  std::vector<std::string> keptPrefixes;
};

// Root's copy of the display cookie that XAUTHORITY names after the scrub: a 0600 file of root's,
// removed with the object.
class CookieCopy {
 public:
  CookieCopy() = default;
  explicit CookieCopy(std::string path) : path_(std::move(path)) {}
  ~CookieCopy();
  CookieCopy(CookieCopy&& other) noexcept;
  CookieCopy& operator=(CookieCopy&& other) noexcept;
  CookieCopy(const CookieCopy&) = delete;
  CookieCopy& operator=(const CookieCopy&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// For an elevated process: drops, with one line to `log` each, the session and locale variables
// whose value is not the session of the invoking user (root's own when no marker is set; none
// passes when the markers name nobody). The cookie XAUTHORITY names is read once, through the
// descriptor it was checked on, into root's copy, which XAUTHORITY then names. No bus is ever
// found another way: DBUS_SESSION_BUS_ADDRESS is the checked value or "disabled:", and
// AT_SPI_BUS_ADDRESS is "disabled:", so Qt's accessibility bridge takes no address from the
// session bus or the display either. Started for a user, it also leaves of the environment only
// the checked session values, the locale, TOBRELQUIN_AUTO_CONNECT and the markers, with
// kSystemPath as PATH and root's HOME (from its user entry) in place of the user's HOME and XDG
// folders; of what goes, the variables that choose code to load are logged by name. A line may
// hold the caller's bytes (a locale variable's name, a path): `log` escapes them for its file.
CookieCopy ScrubInvokedEnvironment(const std::function<void(const std::string&)>& log,
                                   const ScrubOptions& options = {});

// The session values for a program started as the invoking user, NAME=VALUE: the checked ones as
// that user gave them (its own cookie file, not root's copy; no bus where the scrub set none).
std::vector<std::string> SessionForTheUser();

}  // namespace platform::process
