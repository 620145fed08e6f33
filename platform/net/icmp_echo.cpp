#include "platform/net/icmp_echo.h"

#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

namespace platform::net {

namespace {

constexpr size_t kPayload = 32;
constexpr int kIcmpFilter = 1;  // ICMP_FILTER of <linux/icmp.h>, which clashes with <netinet/ip_icmp.h>

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t(p[i]) << 8) | p[i + 1];
  if (n & 1) sum += uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(uint16_t(~sum));
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A raw socket sees every ICMP message for the host: keep only echo replies in the kernel.
void FilterEchoReplies(int fd) {
  struct { uint32_t data; } filter = {~(1u << ICMP_ECHOREPLY)};
  setsockopt(fd, SOL_RAW, kIcmpFilter, &filter, sizeof filter);
}

}  // namespace

EchoResult LinuxIcmpEcho::Echo(in_addr target, int timeout_ms, SysError* error) {
  auto fail = [&](int e, EchoResult r = EchoResult::kNoReply) {
    if (error) *error = MakeSysError(e, ErrorDomain::kSocket);
    return r;
  };
  Fd s;
  bool raw = false;
  s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (s.fd < 0) {
    s.fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (s.fd < 0) return fail(errno, EchoResult::kNoSocket);
    raw = true;
    FilterEchoReplies(s.fd);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = target;
  // Connected, so the kernel hands this socket the ICMP errors of its own echo as socket
  // errors instead of data; those are failures, never an answer.
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return fail(errno);

  std::random_device rd;
  const uint16_t id = uint16_t(rd());  // a ping socket replaces it with its own port
  const uint16_t seq = uint16_t(rd());
  uint8_t req[sizeof(icmphdr) + kPayload] = {};
  icmphdr* h = reinterpret_cast<icmphdr*>(req);
  h->type = ICMP_ECHO;
  h->un.echo.id = htons(id);
  h->un.echo.sequence = htons(seq);
  h->checksum = Checksum(req, sizeof req);
  if (::send(s.fd, req, sizeof req, MSG_NOSIGNAL) < 0) return fail(errno);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return fail(ETIMEDOUT);
    pollfd p{s.fd, POLLIN, 0};
    int r = ::poll(&p, 1, int(left));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (r == 0) return fail(ETIMEDOUT);
    uint8_t buf[1500];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(s.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(errno);  // an ICMP error for our echo (unreachable, ...)
    }
    const uint8_t* icmp = buf;
    size_t len = size_t(n);
    if (raw) {
      if (len < sizeof(iphdr)) continue;
      size_t ihl = size_t(buf[0] & 0x0f) * 4;
      if (ihl < sizeof(iphdr) || len < ihl) continue;
      icmp += ihl;
      len -= ihl;
    }
    if (len < sizeof(icmphdr) || from.sin_addr.s_addr != target.s_addr) continue;
    const icmphdr* rep = reinterpret_cast<const icmphdr*>(icmp);
    if (rep->type != ICMP_ECHOREPLY || ntohs(rep->un.echo.sequence) != seq) continue;
    if (raw && ntohs(rep->un.echo.id) != id) continue;
    return EchoResult::kReply;
  }
}

}  // namespace platform::net
