/*
 * Builds error text from a bare code, by searching for an errno that maps to it, or from an error
 * that already carries its errno.
 */
#include "host/wireguard/wg_error_text.h"

#include <cstdio>

namespace {

// Unknown errnos all map to this one, so it names no single message.
constexpr uint32_t kGenericFailure = 31;

std::string Hex(uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", code);
  return buf;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string Join(uint32_t code, const std::string& message) {
  std::string m = Trimmed(message);
  // A message of only blanks or line ends trims to nothing, leaving the code without a trailing
  // blank.
  return m.empty() ? Hex(code) : Hex(code) + " " + m;
}

}  // namespace

std::string FormatSysError(uint32_t code) {
  // Zero and the generic code skip the search, so 31 gives just "0x1f".
  if (code != 0 && code != kGenericFailure) {
    for (int e = 1; e < 134; ++e) {
      if (platform::WinErrorFromErrno(e) == code ||
          platform::WinErrorFromErrno(e, platform::ErrorDomain::kSocket) == code) {
        return Join(code, platform::ErrnoText(e));
      }
    }
  }
  return Hex(code);
}

std::string FormatSysError(const platform::SysError& error) {
  return Join(error.win, error.errnum ? platform::ErrnoText(error.errnum) : std::string());
}
