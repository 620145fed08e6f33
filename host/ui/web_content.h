// An elevated host's web content (the zygote, the renderers forked from it and the utility
// processes of its web engine) runs as the web account, not as root: the engine starts its
// helper through the launcher beside the executable, which drops to that account first.
#pragma once

#include <functional>
#include <string>

// For a process running as root, before the web engine starts: points QTWEBENGINEPROCESS_PATH
// at the web launcher in exeFolder when root may run it (host::CheckWebLauncher) and there is a
// web account that is not the invoking user's; else unsets it. Answers why web content cannot
// run unprivileged, after one line to `log`, or nothing when it can.
std::string ConfineWebContent(const std::string& exeFolder,
                              const std::function<void(const std::string&)>& log);
