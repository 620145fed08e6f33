/*
 * Connects an IPv4 TCP socket under a deadline and hands it back in blocking mode, with helpers
 * that tune or poll a descriptor. TcpConnect resolves, creates the socket and connects, and
 * records the stage that failed. While the connect is pending, its loop alternates between the
 * cancel flag and WaitWritable, and PendingError then tells how the connect ended.
 */
#include "platform/net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace platform::net {

namespace {

bool ResolveFirstIpv4(const std::string& host, int port, sockaddr_in* out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) {
    if (res) freeaddrinfo(res);
    return false;
  }
  *out = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
  freeaddrinfo(res);
  return true;
}

std::string IpText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return buf;
}

bool WaitFor(int fd, short events, int ms) {
  if (fd < 0) return false;
  pollfd p{fd, events, 0};
  for (;;) {
    // A negative ms would make poll wait without end, so it becomes 0, a plain check. After EINTR
    // the wait starts again with the full ms.
    int r = ::poll(&p, 1, ms < 0 ? 0 : ms);
    if (r < 0 && errno == EINTR) continue;
    // poll also reports POLLERR and POLLHUP unasked, so true can mean a failed socket; this is why
    // TcpConnect reads PendingError after it.
    return r > 0;
  }
}

}  // namespace

ConnectOutcome TcpConnect(const std::string& host, int port, int timeoutMs,
                          const std::atomic<bool>* cancel) {
  ConnectOutcome o;
  sockaddr_in addr{};
  if (!ResolveFirstIpv4(host, port, &addr)) {
    o.stage = ConnectStage::kResolve;
    o.error = MakeSysError(EHOSTUNREACH, ErrorDomain::kSocket);
    return o;
  }
  o.ip = IpText(addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) {
    o.stage = ConnectStage::kSocket;
    o.error = MakeSysError(errno, ErrorDomain::kSocket);
    return o;
  }
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int errnum = rc == 0 ? 0 : errno;
  if (errnum == EINPROGRESS) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Stands unless the loop replaces it, so running out of time, or a timeoutMs of 0, ends in
    // ETIMEDOUT.
    errnum = ETIMEDOUT;
    while (std::chrono::steady_clock::now() < deadline) {
      if (cancel && cancel->load()) {
        errnum = ECANCELED;
        break;
      }
      // Slices of 100 ms bound how late a cancel is noticed; the last one may run past the
      // deadline by up to that much.
      if (WaitWritable(fd, 100)) {
        errnum = PendingError(fd);
        break;
      }
    }
  }
  if (errnum != 0) {
    ::close(fd);
    o.stage = ConnectStage::kConnect;
    o.error = MakeSysError(errnum, ErrorDomain::kSocket);
    return o;
  }
  SetBlocking(fd, true);
  o.fd = fd;
  return o;
}

bool SetIoTimeouts(int fd, int ms) {
  // 1500 ms becomes 1 s and 500000 microseconds; 0 turns the time-outs off.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool SetNoDelay(int fd, bool on) {
  int v = on ? 1 : 0;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0;
}

bool SetBlocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

namespace {

bool SetBuffer(int fd, int force, int plain, int getter, int bytes) {
  // The kernel doubles what it is given (for its own bookkeeping) and reports the doubled size.
  const int half = bytes / 2;
  // The force option passes the system limit but needs CAP_NET_ADMIN; when it is refused, the
  // plain one is tried, which the kernel caps without an error. Hence the size is read back below.
  if (::setsockopt(fd, SOL_SOCKET, force, &half, sizeof half) != 0)
    (void)::setsockopt(fd, SOL_SOCKET, plain, &half, sizeof half);
  int got = 0;
  socklen_t len = sizeof got;
  return ::getsockopt(fd, SOL_SOCKET, getter, &got, &len) == 0 && got >= bytes;
}

}  // namespace

bool SetBufferSizes(int fd, int bytes) {
  // Both sides are set before the results are joined, so a short receive buffer does not skip the
  // send buffer.
  const bool rcv = SetBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, SO_RCVBUF, bytes);
  const bool snd = SetBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, SO_SNDBUF, bytes);
  return rcv && snd;
}

bool WaitReadable(int fd, int ms) { return WaitFor(fd, POLLIN, ms); }
bool WaitWritable(int fd, int ms) { return WaitFor(fd, POLLOUT, ms); }

// Reading SO_ERROR also clears it, so a second call does not report the same failure again.
int PendingError(int fd) {
  int e = 0;
  socklen_t len = sizeof e;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) return errno;
  return e;
}

}  // namespace platform::net
