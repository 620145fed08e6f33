// Stand-in for the host debug log until it lands; prints to stderr when TBQ_LOG_STDERR is set.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

inline void DebugLog(const std::string& text) {
  if (std::getenv("TBQ_LOG_STDERR")) std::fprintf(stderr, "[log] %s\n", text.c_str());
}
