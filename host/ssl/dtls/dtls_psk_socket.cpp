/*
 * Opens a connected IPv4 UDP socket and moves datagrams through it, singly or in batches. Failures
 * are kept as Windows-compatible numbers in one last-error field, which a later success does not
 * clear, so it is read right after a failed call. Batch sends are first grouped into messages held
 * in member arrays, then handed to the kernel, and the loop regroups whatever was not taken. Batch
 * receives use the same arrays, so one object cannot run two batch calls at once.
 */
#include "host/ssl/dtls/dtls_psk_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/debug_log.h"
#include "host/log_text.h"
#include "platform/net/socket.h"
#include "platform/sys_error.h"

namespace {

uint32_t SocketError(int errnum) {
  return platform::WinErrorFromErrno(errnum, platform::ErrorDomain::kSocket);
}

class LinuxUdpSocket : public DtlsUdpSocket {
 public:
  explicit LinuxUdpSocket(int fd) : fd_(fd) {}
  // The object owns the descriptor from construction on, so nobody else may close it.
  ~LinuxUdpSocket() override { ::close(fd_); }

  int Send(const uint8_t* data, size_t len) override {
    ssize_t n = ::send(fd_, data, len, MSG_NOSIGNAL);
    if (n > 0) return static_cast<int>(n);
    // A send of zero bytes leaves errno unset, so it is reported as "would block" instead of with
    // a stale number.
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
    // The kernel copied only capacity bytes but returned the full length: a 1500-byte datagram
    // read into 1400 bytes gives 1500 and fails here, and its remainder is gone.
    if (static_cast<size_t>(n) > capacity) {
      last_ = platform::kWsaEmsgsize;
      return -1;
    }
    return static_cast<int>(n);
  }

  size_t SendMany(const DtlsDatagram* datagrams, size_t count) override {
    size_t sent = 0;
    while (sent < count) {
      // Grouping restarts at the first unsent datagram on each pass, since sendmmsg may accept
      // only some of the messages.
      Group(datagrams + sent, count - sent);
      int n = ::sendmmsg(fd_, msgs_, static_cast<unsigned>(messages_), MSG_NOSIGNAL);
      if (n < 0 && gso_ && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT)) {
        // The route's device cannot segment UDP: one datagram per message from now on.
        gso_ = false;
        DebugLog("DTLS: UDP segmentation refused, one datagram per send");
        // Nothing was counted as sent, so the same datagrams are grouped again, now singly. With
        // gso_ false this branch cannot be taken twice.
        continue;
      }
      if (n <= 0) {
        last_ = n < 0 ? SocketError(errno) : platform::kWsaEwouldblock;
        return sent;
      }
      // The kernel counts messages, not datagrams: two accepted messages holding 3 and 1 datagrams
      // advance sent by 4.
      for (int m = 0; m < n; ++m) sent += counts_[m];
    }
    return sent;
  }

  int RecvMany(DtlsDatagram* slots, size_t count) override {
    // One call fills at most 64 slots, however many the caller offers.
    count = std::min(count, kMaxMessages);
    for (size_t i = 0; i < count; ++i) {
      iov_[i] = iovec{slots[i].data, slots[i].len};
      mmsghdr& m = msgs_[i];
      m = mmsghdr{};
      m.msg_hdr.msg_iov = &iov_[i];
      m.msg_hdr.msg_iovlen = 1;
    }
    // MSG_DONTWAIT makes this return at once even on a blocking socket, so the receive time-out
    // plays no part here.
    const int n = ::recvmmsg(fd_, msgs_, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (n < 0) {
      const int e = errno;
      // An interrupted call counts as nothing waiting; last_ keeps its old value.
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return 0;
      last_ = SocketError(e);
      return -1;
    }
    for (int i = 0; i < n; ++i) {
      slots[i].truncated = (msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
      // For a truncated datagram this is the number of bytes that fitted, not the original length,
      // so the flag must be checked before the data is used.
      slots[i].len = msgs_[i].msg_len;
    }
    return n;
  }

  bool SetNonBlocking(bool on) override {
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0) return false;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(fd_, F_SETFL, flags) != 0) return false;
    // Recorded only after the kernel accepted the mode, because Recv uses it to tell a time-out
    // from "would block".
    nonBlocking_ = on;
    return true;
  }

  bool SetRecvTimeout(int ms) override {
    // 1500 ms becomes 1 s and 500000 us. Zero switches the time-out off, so a blocking Recv then
    // waits without limit.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    return ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0;
  }

  uint32_t LastError() const override { return last_; }
  int Fd() const override { return fd_; }

 private:
  static constexpr size_t kMaxMessages = 64;
  // The kernel's limits for one segmented send.
  static constexpr size_t kMaxSegments = 64;
  static constexpr size_t kMaxSegmentedBytes = 65000;

  // Fills the messages for the datagrams from `d`: runs of equal length (the last of a run
  // may be shorter) become one segmented send when the kernel allows it. Returns how many
  // datagrams the messages hold.
  size_t Group(const DtlsDatagram* d, size_t count) {
    messages_ = 0;
    size_t used = 0;
    while (used < count && messages_ < kMaxMessages) {
      const size_t first = used;
      const size_t segment = d[first].len;
      size_t bytes = 0;
      // Lengths 1400, 1400, 600, 1400 give two messages: the first three datagrams together, then
      // the last alone. A longer datagram also ends a run, because the kernel cuts the send into
      // pieces of one size. Without segmentation the last condition stops each run after one
      // datagram.
      while (used < count && used - first < kMaxSegments && d[used].len <= segment &&
             bytes + d[used].len <= kMaxSegmentedBytes && (gso_ || used == first)) {
        iov_[used] = iovec{d[used].data, d[used].len};
        bytes += d[used].len;
        const bool shorter = d[used].len < segment;
        ++used;
        if (shorter) break;
      }
      mmsghdr& m = msgs_[messages_];
      m = mmsghdr{};
      // The message points into iov_, and below into control_, so both must stay unchanged until
      // sendmmsg returns.
      m.msg_hdr.msg_iov = &iov_[first];
      m.msg_hdr.msg_iovlen = used - first;
      counts_[messages_] = used - first;
      if (used - first > 1) {
        cmsghdr* c = reinterpret_cast<cmsghdr*>(control_[messages_]);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        // The kernel splits the joined bytes at multiples of this size, which restores the
        // original datagram borders; only the final piece may be shorter.
        const uint16_t size = static_cast<uint16_t>(segment);
        std::memcpy(CMSG_DATA(c), &size, sizeof size);
        m.msg_hdr.msg_control = control_[messages_];
        m.msg_hdr.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
      }
      ++messages_;
    }
    return used;
  }

  int fd_;
  bool nonBlocking_ = false;
  bool gso_ = true;
  uint32_t last_ = 0;
  // One batch's messages; iov_ holds one entry per datagram.
  mmsghdr msgs_[kMaxMessages];
  // Sized for 64 full runs of 64, so Group's running index stays inside the array.
  iovec iov_[kMaxMessages * kMaxSegments];
  size_t counts_[kMaxMessages];
  size_t messages_ = 0;
  alignas(cmsghdr) char control_[kMaxMessages][CMSG_SPACE(sizeof(uint16_t))];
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
  // Only the first resolved address is used, and it is copied out because the list is freed next.
  std::memcpy(&peer, res->ai_addr, sizeof(peer));
  ::freeaddrinfo(res);

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    SetErr(err, "UDP socket failed");
    return nullptr;
  }
  if (!platform::net::SetBufferSizes(fd, kDtlsSocketBuffer))
    DebugLog("DTLS: socket buffers below " + std::to_string(kDtlsSocketBuffer) + " bytes");
  in_addr src{};
  // An empty or unparsable source address leaves the choice to the kernel. A failed bind is only
  // logged, and the connection goes on from the default address.
  if (!srcAddr.empty() && ::inet_pton(AF_INET, srcAddr.c_str(), &src) == 1) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = src;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
    DebugLog("DTLS: bind src " + srcAddr + (ok ? "" : " failed"));
  }
  // Connecting a UDP socket sends nothing. It fixes the peer, so send and recv need no address and
  // datagrams from other senders are not delivered.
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
    std::snprintf(line, sizeof(line), "DTLS: udp connected fd peer=%s srcport=%d",
                  LogText(host).c_str(), localPort);
    DebugLog(line);
    DebugLog(std::string("DTLS: getsockname ") + addr + ":" + std::to_string(localPort));
  }
  return std::make_unique<LinuxUdpSocket>(fd);
}
