// Starts a second copy of this executable with administrator rights (pkexec), not waited for.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace platform::process {

// Runs pkexec on the running executable with `args`, passing on the display and session
// variables that pkexec would otherwise drop. Waits for the authorisation only (a refusal,
// a dismissed prompt or a missing authority answers false); the new process is not waited for.
bool RelaunchElevated(const std::vector<std::string>& args, std::string* err = nullptr);

// Starts argv (argv[0] an absolute path, no shell) and waits until the process either has
// replaced itself with another program (true) or has exited (true only with status 0). At the
// limit it is ended and the answer is false.
bool SpawnAndAwaitExec(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                       std::string* err = nullptr);

// The argument vector RelaunchElevated hands to posix_spawn; exposed for tests.
// `direct` runs pkexec on the executable itself (an installed copy with its polkit action).
std::vector<std::string> RelaunchArgv(const std::string& executable,
                                      const std::vector<std::string>& args, bool direct = false);

// Takes the "--session-env=NAME=VALUE" arguments of a direct relaunch out of argv and sets
// those of the session's variables (display, runtime folder, session bus); answers the new argc.
int ApplySessionArguments(int argc, char** argv);

// Where the install step's polkit action is read by polkit (prefix /usr).
constexpr const char* kPolkitAction = "/usr/share/polkit-1/actions/org.tobrelquin.pkexec.policy";

// Whether the polkit action at `policyPath` is the one for `executable` (pkexec then applies it,
// keeping the display); without it pkexec's own action would drop the display.
bool PolkitActionNames(const std::string& policyPath, const std::string& executable);

}  // namespace platform::process
