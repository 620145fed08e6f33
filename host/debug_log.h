// The host's one diagnostic log, "vpn_debug.log" beside the executable. Every component appends
// through DebugLog; each line is on disk when the call returns.
#pragma once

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

// Appends one formatted line to the file at `path` (created 0600), refusing a link or a file
// that is not ours; the caller holds DebugLogMutex(). False when nothing was written.
bool AppendDebugLogLine(const std::string& path, const std::string& line);

// The whole line as written, CR LF included; exposed so tests can check the format.
std::string FormatDebugLogLine(std::string_view text);
