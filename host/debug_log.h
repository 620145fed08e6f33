// The host's one diagnostic log, "vpn_debug.log" beside the executable. Every component appends
// through DebugLog; each line is on disk when the call returns. The file is kept to a bound by
// turning it into "vpn_debug.log.1", so the newest lines are always at the end of the live one.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <string_view>

// Appends "[YYYY-MM-DD HH:MM:SS.mmm] text" and CR LF. The text ends at its first zero byte and
// every LF inside it is written as CR LF. A file that cannot be opened drops the line silently.
void DebugLog(const std::string& text);

// Beside the executable; else $XDG_DATA_HOME/Tobrelquin (created); else the current folder.
std::string DebugLogPath();

// The process-wide log lock: the innermost lock of the host. Code that writes the file without
// DebugLog takes it and writes the same format.
std::mutex& DebugLogMutex();

// Past this the file turns: it becomes vpn_debug.log.1 (the older one goes) and a fresh file
// takes the next line. The two hold at most 8 MiB, about a day of a connected host's lines.
constexpr off_t kDebugLogMaxBytes = 4 << 20;

// Appends one formatted line to the file at `path` (created 0600), refusing a link or a file
// that is not ours, and turns the file past maxBytes. The caller holds DebugLogMutex(); other
// processes writing the same file are kept apart by the file's own lock. False when nothing was
// written.
bool AppendDebugLogLine(const std::string& path, const std::string& line,
                        off_t maxBytes = kDebugLogMaxBytes);

// The whole line as written, CR LF included; exposed so tests can check the format.
std::string FormatDebugLogLine(std::string_view text);
