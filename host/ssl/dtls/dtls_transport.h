// The SSL tunnel's DTLS data channel as the packet worker sees it. Each record carries one
// CSTP type byte followed by the payload; the transport neither adds nor reads that byte.
#pragma once

#include <cstddef>
#include <cstdint>

class DtlsTransport {
 public:
  virtual ~DtlsTransport() = default;
  // Idempotent; afterwards IsConnected is false and Read/Write return -1.
  virtual void Close() = 0;
  // len when sent as one record, 0 when the socket would block, -1 on error or when closed.
  virtual int32_t Write(const uint8_t* data, size_t len) = 0;
  // Payload bytes of one record (at most cap), 0 when nothing is waiting, -1 on error/closed.
  virtual int32_t Read(uint8_t* buf, size_t cap) = 0;
  virtual bool IsConnected() const = 0;
  // A descriptor that polls readable when a record may be waiting; -1 when there is none.
  virtual int WaitFd() const { return -1; }
  // Milliseconds until the transport wants a Read for its own sake (a keep-alive), -1 never.
  virtual int64_t MsUntilDue() const { return -1; }
};
