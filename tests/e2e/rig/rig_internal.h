// Helpers shared by the rig's own files.
#pragma once

#include <string>
#include <vector>

namespace rig {

// Exit code as CmdResult reports it from a wait status.
int DecodeStatus(int status);
// Pointers for execvp; argv must outlive the result.
std::vector<char*> ArgvPointers(std::vector<std::string>& argv);
// Quotes one word for /bin/sh.
std::string ShellQuote(const std::string& s);

}  // namespace rig
