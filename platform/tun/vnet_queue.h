// The packets of a tun device opened with IFF_VNET_HDR and offloads, as the adapter seam hands
// them out: every read is one packet behind its virtio header, and an offloaded TCP read is cut
// into frames of at most the MTU, given out one by one. Outside a batch a packet is written at
// once; inside one, the frames of one TCP flow are written as one offloaded packet.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/tun/offload.h"

namespace platform::tun {

// The device under the queue: a tun descriptor, or a double in tests.
class VnetDevice {
 public:
  virtual ~VnetDevice() = default;
  // Bytes moved, or -errno.
  virtual long Read(uint8_t* buf, size_t len) = 0;
  virtual long Write(const iovec* pieces, int count) = 0;
};

class VnetQueue {
 public:
  using LogFn = std::function<void(const std::string&)>;

  VnetQueue(VnetDevice& device, int mtu, LogFn log = nullptr);

  // The next frame, or null when the device has nothing; valid until the next call.
  const uint8_t* Receive(uint32_t* size);

  uint8_t* Allocate(uint32_t size);
  void Send(const uint8_t* packet);
  void BeginBatch() { batch_ = true; }
  void EndBatch();

 private:
  void WriteFrame(const uint8_t* frame, size_t len);
  void Flush();

  VnetDevice& device_;
  size_t mtu_;
  LogFn log_;
  std::vector<uint8_t> rx_;
  std::vector<uint8_t> frame_;
  TcpSegmenter segmenter_;
  std::vector<uint8_t> tx_;
  uint32_t txSize_ = 0;
  bool batch_ = false;
  bool coalesce_ = true;  // until the device refuses an offloaded packet
  TcpRun run_;
  std::vector<iovec> pieces_;
};

}  // namespace platform::tun
