// A log file that stays bounded. Past its size the file becomes NAME.1 (the older .1 goes) and a
// fresh one is started, so the newest lines are always at the end of NAME. Every writer, in any
// thread or process, holds the file's lock (flock) while it checks the size and writes its line,
// so no line is split or lost across a turn.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace platform::paths {

// Where the full file goes: path + ".1".
std::string RotatedLogPath(const std::string& path);

// Appends `line` whole to `path`, opened as OpenTrustedAppend does (created with `mode`,
// never through a link, only a file of ours). When the file holds bytes and the line would take
// it past `maxBytes`, the file is renamed to RotatedLogPath first (a link there is replaced, not
// followed) and the line starts a fresh file. False with *errnum when nothing was written.
bool AppendBoundedLine(const std::string& path, std::string_view line, off_t maxBytes, mode_t mode,
                       int* errnum);

}  // namespace platform::paths
