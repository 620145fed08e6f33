/*
 * Runs a table of errno values, each with its domain, against the Windows numbers they must map
 * to, then checks an unlisted errno and the text of a known one.
 */
#include "platform/sys_error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(SysError, MapsErrnoToTheWindowsNumberOfEachFamily) {
  struct Case {
    int errnum;
    ErrorDomain domain;
    uint32_t win;
  } cases[] = {
      {0, ErrorDomain::kSystem, kErrorSuccess},
      {EEXIST, ErrorDomain::kSystem, kErrorObjectAlreadyExists},
      {ETIMEDOUT, ErrorDomain::kSocket, kWsaEtimedout},
      {EAGAIN, ErrorDomain::kSocket, kWsaEwouldblock},
      {ECONNRESET, ErrorDomain::kSocket, kWsaEconnreset},
      {EMSGSIZE, ErrorDomain::kSocket, kWsaEmsgsize},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WinErrorFromErrno(c.errnum, c.domain), c.win) << c.errnum;
  }
  // An unlisted errno must still read as a failure, so 0 is ruled out.
  EXPECT_NE(WinErrorFromErrno(12345), 0u);
  EXPECT_FALSE(ErrnoText(ENOENT).empty());
}

}  // namespace
}  // namespace platform
