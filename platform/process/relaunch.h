// Starts a second copy of this executable with administrator rights (pkexec), not waited for.
#pragma once

#include <string>
#include <vector>

namespace platform::process {

// Runs pkexec on the running executable with `args`, passing on the display and session
// variables that pkexec would otherwise drop. True once pkexec has been started; the prompt
// and the new process are not waited for.
bool RelaunchElevated(const std::vector<std::string>& args, std::string* err = nullptr);

// The argument vector RelaunchElevated hands to posix_spawn; exposed for tests.
std::vector<std::string> RelaunchArgv(const std::string& executable,
                                      const std::vector<std::string>& args);

}  // namespace platform::process
