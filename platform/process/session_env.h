// The desktop session of an elevated copy started for a user (pkexec or sudo): who that user is,
// and which of the session values it brings the copy may keep.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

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

// Whether PKEXEC_UID or SUDO_UID is set: the process was started for another user.
bool StartedForAUser();

// The uid in PKEXEC_UID, else in SUDO_UID (plain decimal); nothing when neither holds one.
std::optional<uid_t> InvokingUid();

// Why `value` of the session variable `name` is not the session of `uid`; empty when it is.
// `runUserRoot` holds the users' runtime folders.
std::string SessionValueProblem(const std::string& name, const std::string& value, uid_t uid,
                                const std::string& runUserRoot = "/run/user");

// For a process started for a user: unsets kLoadVariables and every session variable whose value
// fails its check, with one line to `log` for each. Does nothing for any other process.
void ScrubInvokedEnvironment(const std::function<void(const std::string&)>& log,
                             const std::string& runUserRoot = "/run/user");

}  // namespace platform::process
