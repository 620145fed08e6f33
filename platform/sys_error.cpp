/*
 * Translates errno values into Windows-compatible numbers through one table with a column per
 * error domain, and pairs both numbers in a SysError. The same errno can give different numbers:
 * ETIMEDOUT becomes 1460 for kSystem and kWsaEtimedout, 10060, for kSocket.
 */
#include "platform/sys_error.h"

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

struct Row {
  int errnum;
  uint32_t system;
  uint32_t socket;
};

// Searched from the top and the first match wins, so a second row for an errno would have no
// effect. On Linux EWOULDBLOCK equals EAGAIN and EOPNOTSUPP equals ENOTSUP, so those rows serve
// both names.
constexpr Row kTable[] = {
    {ENOENT, kErrorFileNotFound, 10022},
    {EACCES, kErrorAccessDenied, 10013},
    {EPERM, kErrorAccessDenied, 10013},
    {EINVAL, kErrorInvalidParameter, 10022},
    {ESRCH, kErrorNotFound, 10022},
    {ENODEV, kErrorNotFound, 10019},
    {ENXIO, kErrorNotFound, 10019},
    {EEXIST, kErrorObjectAlreadyExists, 10048},
    {EINTR, 1223, kWsaEintr},
    {EAGAIN, 1460, kWsaEwouldblock},
    {EMSGSIZE, 234, kWsaEmsgsize},
    {ENETRESET, 64, kWsaEnetreset},
    {ECONNRESET, 64, kWsaEconnreset},
    {ETIMEDOUT, 1460, kWsaEtimedout},
    {ECONNREFUSED, 1225, kWsaEconnrefused},
    {ENETUNREACH, 1231, 10051},
    {EHOSTUNREACH, 1232, 10065},
    {EADDRINUSE, 52, 10048},
    {EADDRNOTAVAIL, 4317, 10049},
    {ENOTCONN, 2250, 10057},
    {EPIPE, 232, 10058},
    {ENOMEM, 8, 10055},
    {ENOBUFS, 8, 10055},
    {EBADF, 6, 10009},
    {ENOTSUP, 50, 10045},
    {EAFNOSUPPORT, 50, 10047},
    {EALREADY, 183, 10037},
    {EINPROGRESS, 997, 10036},
    {EISCONN, 183, 10056},
    {ENOSPC, 112, 10055},
    {EBUSY, 170, 10048},
};

}  // namespace

// Zero is success in both domains and is handled before the search; every other value, listed or
// not, gives a non-zero number.
uint32_t WinErrorFromErrno(int errnum, ErrorDomain domain) {
  if (errnum == 0) return kErrorSuccess;
  for (const Row& r : kTable) {
    if (r.errnum == errnum) return domain == ErrorDomain::kSocket ? r.socket : r.system;
  }
  // Unknown errno: ERROR_GEN_FAILURE / WSAEINVAL keep a non-zero, recognisable failure.
  return domain == ErrorDomain::kSocket ? 10022 : 31;
}

SysError MakeSysError(int errnum, ErrorDomain domain) {
  return SysError{errnum, WinErrorFromErrno(errnum, domain)};
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  return s ? std::string(s) : std::string("error ") + std::to_string(errnum);
}

}  // namespace platform
