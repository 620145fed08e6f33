#include "host/debug_log.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "platform/clock/clock.h"
#include "platform/paths/bounded_log.h"
#include "platform/paths/paths.h"

namespace {

constexpr const char* kLogName = "vpn_debug.log";

}  // namespace

std::mutex& DebugLogMutex() {
  // Constructed on first use, before any thread can log through it.
  static std::mutex m;
  return m;
}

std::string DebugLogPath() {
  std::string dir = platform::paths::ExecutableDir();
  if (!dir.empty()) return (dir == "/" ? std::string() : dir) + "/" + kLogName;
  std::string data = platform::paths::DataHome();
  if (!data.empty()) {
    std::string folder = data + "/Tobrelquin";
    mkdir(folder.c_str(), 0700);  // an existing folder or a failure is fine
    return folder + "/" + kLogName;
  }
  return kLogName;
}

std::string FormatDebugLogLine(std::string_view text) {
  size_t zero = text.find('\0');
  if (zero != std::string_view::npos) text = text.substr(0, zero);
  platform::clock::LocalTime t = platform::clock::NowLocal();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.year, t.month,
                t.day, t.hour, t.minute, t.second, t.millisecond);
  std::string line;
  line.reserve(text.size() + 40);
  line += '[';
  line += stamp;
  line += "] ";
  // Lines end in CR LF on disk, and so does every line break inside the text.
  for (char c : text) {
    if (c == '\n') line += '\r';
    line += c;
  }
  line += "\r\n";
  return line;
}

bool AppendDebugLogLine(const std::string& path, const std::string& line, off_t maxBytes) {
  int errnum = 0;
  // Private to root, and never through a link or into a file someone else placed there.
  if (!platform::paths::AppendBoundedLine(path, line, maxBytes, 0600, &errnum)) {
    // The log cannot carry its own refusal; say it once on stderr.
    static bool told = false;
    if (!told && errnum != ENOENT && errnum != EACCES && errnum != EROFS) {
      told = true;
      std::fprintf(stderr, "vpn_debug.log refused (%s): a link or a file that is not ours\n",
                   path.c_str());
    }
    return false;
  }
  return true;
}

void DebugLog(const std::string& text) {
  std::lock_guard<std::mutex> lock(DebugLogMutex());
  AppendDebugLogLine(DebugLogPath(), FormatDebugLogLine(text));
}
