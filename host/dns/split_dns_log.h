// The host debug log as the DNS code uses it, and the folder that holds it.
#pragma once

#include <string>

#include "host/debug_log.h"

inline void SplitDnsDebugLog(const std::string& text) { DebugLog(text); }
inline std::string SplitDnsLogPath() { return DebugLogPath(); }
