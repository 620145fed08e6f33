// The SSL tunnel's DTLS data channel as the packet worker sees it. Each record carries one
// CSTP type byte followed by the payload; the transport neither adds nor reads that byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class DtlsTransport {
 public:
  virtual ~DtlsTransport() = default;
  // Idempotent; afterwards IsConnected is false and Read/Write return -1.
  virtual void Close() = 0;
  // len when sent as one record, 0 when the socket would block, -1 on error or when closed.
  virtual int32_t Write(const uint8_t* data, size_t len) = 0;
  // Payload bytes of one record (at most cap), 0 when nothing is waiting, -1 on error/closed.
  virtual int32_t Read(uint8_t* buf, size_t cap) = 0;
  // One record of `type` and payload for the next Flush, as Write answers (> 0 taken, 0 would
  // block, -1 error). A transport without batches sends it at once.
  virtual int32_t Queue(uint8_t type, const uint8_t* payload, size_t len) {
    std::vector<uint8_t> record(len + 1);
    record[0] = type;
    for (size_t i = 0; i < len; ++i) record[i + 1] = payload[i];
    return Write(record.data(), record.size());
  }
  // Sends what Queue took, one datagram per record, in order; returns how many of them, at
  // the end, did not go out (0 when all went). Either way nothing stays queued.
  virtual size_t Flush() { return 0; }
  // Records already received and not yet handed out by Read (polling cannot see them).
  virtual bool Buffered() const { return false; }
  // True when the last receive emptied the socket and Read handed out all it brought: a Read
  // now would find nothing until the socket polls readable again.
  virtual bool Drained() const { return false; }
  virtual bool IsConnected() const = 0;
  // A descriptor that polls readable when a record may be waiting; -1 when there is none.
  virtual int WaitFd() const { return -1; }
  // Milliseconds until the transport wants a Read for its own sake (a keep-alive), -1 never.
  virtual int64_t MsUntilDue() const { return -1; }
};
