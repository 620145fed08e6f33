// The PSK client's UDP socket, connected to the gateway, behind a seam so that tests can
// script the gateway's datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class DtlsUdpSocket {
 public:
  virtual ~DtlsUdpSocket() = default;
  // > 0 bytes sent; -1 with LastError() set.
  virtual int Send(const uint8_t* data, size_t len) = 0;
  // Bytes of one datagram (0 for an empty one); -1 with LastError(). A datagram longer than
  // capacity fails with WSAEMSGSIZE; a receive time-out with WSAETIMEDOUT.
  virtual int Recv(uint8_t* buffer, size_t capacity) = 0;
  virtual bool SetNonBlocking(bool on) = 0;
  virtual bool SetRecvTimeout(int ms) = 0;
  // Windows-compatible number of the last failure (platform/sys_error.h).
  virtual uint32_t LastError() const = 0;
  // The socket's descriptor for poll; -1 for a double without one.
  virtual int Fd() const { return -1; }
};

// Resolves host, makes the socket, binds srcAddr when it is an IPv4 literal and connects it.
// Fails with the client's texts: "DTLS DNS/resolve failed", "UDP socket failed",
// "udp connect failed".
using DtlsUdpOpener = std::function<std::unique_ptr<DtlsUdpSocket>(
    const std::string& host, int port, const std::string& srcAddr, std::string* err)>;

std::unique_ptr<DtlsUdpSocket> OpenDtlsUdpSocket(const std::string& host, int port,
                                                 const std::string& srcAddr, std::string* err);
