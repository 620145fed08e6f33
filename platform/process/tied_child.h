// Child processes that end with the host, however the host ends (a kill included): the kernel
// sends the child SIGTERM when the thread that forked it goes away. That thread is one of our
// own that lives as long as the process, so no ordinary thread's end can trigger it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::process {

// Starts `binary` (an absolute path, no shell) with `args` (args[0] is the program name) and an
// empty environment, stdin/stdout/stderr on /dev/null, no other descriptors, default signals,
// an empty signal mask and a process group of its own. Returns the pid, or 0 with `*error`
// set to the errno of the failed step (fork, or the exec in the child).
pid_t SpawnTiedChild(const std::string& binary, const std::vector<std::string>& args,
                     int* error);

}  // namespace platform::process
