#include "host/ssl/dtls/dtls_psk_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "host/debug_log.h"
#include "platform/sys_error.h"

namespace {

uint32_t SocketError(int errnum) {
  return platform::WinErrorFromErrno(errnum, platform::ErrorDomain::kSocket);
}

class LinuxUdpSocket : public DtlsUdpSocket {
 public:
  explicit LinuxUdpSocket(int fd) : fd_(fd) {}
  ~LinuxUdpSocket() override { ::close(fd_); }

  int Send(const uint8_t* data, size_t len) override {
    ssize_t n = ::send(fd_, data, len, MSG_NOSIGNAL);
    if (n > 0) return static_cast<int>(n);
    last_ = n < 0 ? SocketError(errno) : platform::kWsaEwouldblock;
    return -1;
  }

  int Recv(uint8_t* buffer, size_t capacity) override {
    // MSG_TRUNC gives the datagram's real length, so an oversized one is seen as such.
    ssize_t n = ::recv(fd_, buffer, capacity, MSG_TRUNC);
    if (n < 0) {
      int e = errno;
      // A receive time-out on a blocking socket is a time-out, not "would block".
      if ((e == EAGAIN || e == EWOULDBLOCK) && !nonBlocking_) e = ETIMEDOUT;
      last_ = SocketError(e);
      return -1;
    }
    if (static_cast<size_t>(n) > capacity) {
      last_ = platform::kWsaEmsgsize;
      return -1;
    }
    return static_cast<int>(n);
  }

  bool SetNonBlocking(bool on) override {
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0) return false;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(fd_, F_SETFL, flags) != 0) return false;
    nonBlocking_ = on;
    return true;
  }

  bool SetRecvTimeout(int ms) override {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    return ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0;
  }

  uint32_t LastError() const override { return last_; }
  int Fd() const override { return fd_; }

 private:
  int fd_;
  bool nonBlocking_ = false;
  uint32_t last_ = 0;
};

void SetErr(std::string* err, const char* text) {
  if (err) *err = text;
}

}  // namespace

std::unique_ptr<DtlsUdpSocket> OpenDtlsUdpSocket(const std::string& host, int port,
                                                 const std::string& srcAddr, std::string* err) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res) {
    SetErr(err, "DTLS DNS/resolve failed");
    return nullptr;
  }
  sockaddr_in peer{};
  std::memcpy(&peer, res->ai_addr, sizeof(peer));
  ::freeaddrinfo(res);

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    SetErr(err, "UDP socket failed");
    return nullptr;
  }
  in_addr src{};
  if (!srcAddr.empty() && ::inet_pton(AF_INET, srcAddr.c_str(), &src) == 1) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = src;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
    DebugLog("DTLS: bind src " + srcAddr + (ok ? "" : " failed"));
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0) {
    ::close(fd);
    SetErr(err, "udp connect failed");
    return nullptr;
  }
  sockaddr_in local{};
  socklen_t localLen = sizeof(local);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0) {
    char addr[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, addr, sizeof(addr));
    int localPort = ntohs(local.sin_port);
    char line[512];
    std::snprintf(line, sizeof(line), "DTLS: udp connected fd peer=%s srcport=%d", host.c_str(),
                  localPort);
    DebugLog(line);
    DebugLog(std::string("DTLS: getsockname ") + addr + ":" + std::to_string(localPort));
  }
  return std::make_unique<LinuxUdpSocket>(fd);
}
