#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "host/ssl/dtls/dtls_psk_socket.h"
#include "platform/net/socket.h"

namespace {

int Buffer(int fd, int option) {
  int size = 0;
  socklen_t len = sizeof size;
  return ::getsockopt(fd, SOL_SOCKET, option, &size, &len) == 0 ? size : -1;
}

}  // namespace

// The system's default buffers overflow within milliseconds of a stream while the worker waits
// for a core; the data channel's socket gets room past the system's limit.
TEST(DtlsSocketBuffersTest, TheDataChannelSocketHoldsAStreamsBurst) {
  if (::geteuid() != 0) GTEST_SKIP() << "buffers past the system's limit need root";
  std::string err;
  std::unique_ptr<DtlsUdpSocket> sock = OpenDtlsUdpSocket("127.0.0.1", 9, "", &err);
  ASSERT_TRUE(sock) << err;
  EXPECT_GE(Buffer(sock->Fd(), SO_RCVBUF), kDtlsSocketBuffer);
  EXPECT_GE(Buffer(sock->Fd(), SO_SNDBUF), kDtlsSocketBuffer);
}

TEST(DtlsSocketBuffersTest, SizesAreAsTheKernelCountsThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "buffers past the system's limit need root";
  for (int bytes : {64 * 1024, 1 << 20, 8 << 20}) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(platform::net::SetBufferSizes(fd, bytes)) << bytes;
    EXPECT_GE(Buffer(fd, SO_RCVBUF), bytes);
    EXPECT_GE(Buffer(fd, SO_SNDBUF), bytes);
    // Not twice what was asked: the kernel doubles the request itself.
    EXPECT_LT(Buffer(fd, SO_RCVBUF), 2 * bytes);
    ::close(fd);
  }
}
