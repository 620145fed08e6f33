// Errors of the platform layer. Callers decide on and print the Windows-compatible number
// (ERROR_* or WSAE*) that the original texts carry, so each failure keeps both it and errno.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Windows-compatible numbers that the host's decisions compare against.
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorNotFound = 1168;
inline constexpr uint32_t kErrorObjectAlreadyExists = 5010;
inline constexpr uint32_t kWsaEintr = 10004;
inline constexpr uint32_t kWsaEwouldblock = 10035;
inline constexpr uint32_t kWsaEmsgsize = 10040;
inline constexpr uint32_t kWsaEnetreset = 10052;
inline constexpr uint32_t kWsaEconnreset = 10054;
inline constexpr uint32_t kWsaEtimedout = 10060;
inline constexpr uint32_t kWsaEconnrefused = 10061;

enum class ErrorDomain {
  kSystem,  // ERROR_* family: files, routes, addresses, adapters
  kSocket,  // WSAE* family: sockets
};

struct SysError {
  int errnum = 0;         // errno, 0 for success
  uint32_t win = 0;       // Windows-compatible number from the one table
  bool ok() const { return errnum == 0; }
};

// The one mapping table from errno to the Windows-compatible number.
uint32_t WinErrorFromErrno(int errnum, ErrorDomain domain = ErrorDomain::kSystem);
SysError MakeSysError(int errnum, ErrorDomain domain = ErrorDomain::kSystem);
// strerror text, thread-safe.
std::string ErrnoText(int errnum);

}  // namespace platform
