// The host debug log as the DNS code uses it, and the folder that holds it.
#pragma once

#include <unistd.h>

#include <string>

#if __has_include("host/debug_log.h")
#include "host/debug_log.h"
inline void SplitDnsDebugLog(const std::string& text) { DebugLog(text); }
inline std::string SplitDnsLogPath() { return DebugLogPath(); }
#else
#include "host/ssl/debug_log_shim.h"
inline void SplitDnsDebugLog(const std::string& text) { DebugLog(text); }
inline std::string SplitDnsLogPath() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "vpn_debug.log";
  std::string exe(buf, static_cast<size_t>(n));
  return exe.substr(0, exe.find_last_of('/') + 1) + "vpn_debug.log";
}
#endif
