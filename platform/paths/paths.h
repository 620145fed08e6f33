// Where the host keeps its files. Each answers one of the system's folders; empty when unknown.
#pragma once

#include <string>

namespace platform::paths {

// The running executable (/proc/self/exe).
std::string ExecutablePath();
// Folder of the running executable, without a trailing '/'.
std::string ExecutableDir();
// $XDG_DATA_HOME, else $HOME/.local/share.
std::string DataHome();
// $XDG_CONFIG_HOME, else $HOME/.config.
std::string ConfigHome();
// $HOME, else the passwd entry's home.
std::string HomeDir();
// The home of this process's user in the passwd entry, whatever $HOME says; empty when there is
// no entry or it names no absolute folder.
std::string PasswdHomeDir();
// $XDG_CACHE_HOME, else $HOME/.cache.
std::string CacheHome();
// $TMPDIR, else /tmp.
std::string TempDir();

}  // namespace platform::paths
