// The PSK client's UDP socket, connected to the gateway, behind a seam so that tests can
// script the gateway's datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/sys_error.h"

// One datagram of a batch: what to send, or where one is received (len and truncated filled).
struct DtlsDatagram {
  uint8_t* data = nullptr;
  size_t len = 0;  // to send; or the capacity, then the length received
  bool truncated = false;
};

class DtlsUdpSocket {
 public:
  virtual ~DtlsUdpSocket() = default;
  // > 0 bytes sent; -1 with LastError() set.
  virtual int Send(const uint8_t* data, size_t len) = 0;
  // Bytes of one datagram (0 for an empty one); -1 with LastError(). A datagram longer than
  // capacity fails with WSAEMSGSIZE; a receive time-out with WSAETIMEDOUT.
  virtual int Recv(uint8_t* buffer, size_t capacity) = 0;
  // Sends the datagrams in order; returns how many went, the first failure stopping it (with
  // LastError()).
  virtual size_t SendMany(const DtlsDatagram* datagrams, size_t count) {
    size_t sent = 0;
    while (sent < count && Send(datagrams[sent].data, datagrams[sent].len) > 0) ++sent;
    return sent;
  }
  // Receives up to count datagrams, each len set to its length (truncated when it did not
  // fit); returns how many, 0 when none is waiting; -1 with LastError() on a failure.
  virtual int RecvMany(DtlsDatagram* slots, size_t count) {
    size_t got = 0;
    while (got < count) {
      const size_t cap = slots[got].len;
      const int n = Recv(slots[got].data, cap);
      if (n < 0) {
        if (LastError() == platform::kWsaEmsgsize) {
          slots[got].truncated = true;
          slots[got++].len = cap;
          continue;
        }
        if (got > 0 || LastError() == platform::kWsaEwouldblock ||
            LastError() == platform::kWsaEtimedout)
          break;
        return -1;
      }
      slots[got].truncated = false;
      slots[got++].len = static_cast<size_t>(n);
    }
    return static_cast<int>(got);
  }
  virtual bool SetNonBlocking(bool on) = 0;
  virtual bool SetRecvTimeout(int ms) = 0;
  // Windows-compatible number of the last failure (platform/sys_error.h).
  virtual uint32_t LastError() const = 0;
  // The socket's descriptor for poll; -1 for a double without one.
  virtual int Fd() const { return -1; }
};

// What the kernel may hold of the data channel's datagrams each way: the system's default
// (about 200 KiB) fills within milliseconds of a stream while the worker waits for a core, and
// every datagram past it is lost.
constexpr int kDtlsSocketBuffer = 2 * 1024 * 1024;

// Resolves host, makes the socket, sets its buffers, binds srcAddr when it is an IPv4 literal
// and connects it. Fails with the client's texts: "DTLS DNS/resolve failed", "UDP socket failed",
// "udp connect failed".
using DtlsUdpOpener = std::function<std::unique_ptr<DtlsUdpSocket>(
    const std::string& host, int port, const std::string& srcAddr, std::string* err)>;

std::unique_ptr<DtlsUdpSocket> OpenDtlsUdpSocket(const std::string& host, int port,
                                                 const std::string& srcAddr, std::string* err);
