// The packet work a tun device with offloads leaves to us, pure so it is tested without one:
// Internet checksums, cutting an offloaded IPv4 TCP packet into frames of at most the MTU,
// and joining the frames of one TCP flow back into one offloaded packet.
#pragma once

#include <sys/uio.h>

#include "platform/tun/virtio_net_hdr.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::tun {

// The one's complement sum of len bytes, added to sum (not folded, not complemented).
uint64_t ChecksumAdd(const uint8_t* data, size_t len, uint64_t sum = 0);
// The 16 bits of a sum as they go into a packet (folded, in network order).
uint16_t ChecksumFold(uint64_t sum);
// The sum of the IPv4 pseudo-header of a TCP or UDP segment of l4Len bytes.
uint64_t PseudoHeaderSum(const uint8_t* ip, uint8_t protocol, size_t l4Len);

// Fills in the checksum the kernel left to us (VIRTIO_NET_HDR_F_NEEDS_CSUM): the one's
// complement of everything from start on, stored at start + offset. False when that lies
// outside the packet.
bool CompleteChecksum(uint8_t* packet, size_t len, size_t start, size_t offset);

// The frames of one offloaded IPv4 TCP packet, handed out one at a time: each a copy of the
// headers with its own IP id, total length and header checksum, TCP sequence, flags (FIN and
// PSH only on the last, CWR only on the first) and TCP checksum, and the next piece of payload.
class TcpSegmenter {
 public:
  // Takes the packet (which must stay in place until the last frame); a segment carries
  // gsoSize bytes of payload, fewer where the MTU leaves less. False, and nothing to hand
  // out, when it is no IPv4 TCP packet or its headers do not fit the MTU.
  bool Start(const uint8_t* packet, size_t len, size_t gsoSize, size_t mtu);
  bool Pending() const { return index_ < frames_; }
  // The next frame into out, which holds at least the MTU; its length.
  size_t Next(uint8_t* out);

 private:
  const uint8_t* packet_ = nullptr;
  size_t ipLen_ = 0, headerLen_ = 0, payloadLen_ = 0, segment_ = 0;
  size_t frames_ = 0, index_ = 0;
};

// Whether a frame is an IPv4 TCP frame that may join others into one offloaded packet: no IP
// options or fragments, only ACK and PSH set, payload, and both checksums right (the kernel
// does not look at the checksum of an offloaded packet again).
bool Coalescible(const uint8_t* frame, size_t len);

// A run of frames of one TCP flow: same addresses, ports, TOS, TTL, acknowledgement and
// options, consecutive sequence numbers, equal payloads but the last. Frames are copied in;
// one run is written as one offloaded packet.
class TcpRun {
 public:
  static constexpr size_t kMaxFrames = 64;

  TcpRun();
  // Takes the frame when it continues the run, or starts the run when it is empty; false
  // when the frame cannot join (the caller writes the run out and tries again).
  bool Add(const uint8_t* frame, size_t len);
  size_t Count() const { return frames_.size(); }
  void Clear();
  // The run as one packet: its virtio header and the pieces to write after it (valid until
  // the next Add or Clear). One frame goes as it came, with an empty header.
  void Packet(virtio_net_hdr* hdr, std::vector<iovec>* pieces);
  // A frame as it came, for writing one by one.
  iovec Frame(size_t i) const;

 private:
  struct Held {
    size_t at, len;
  };
  bool Continues(const uint8_t* frame, size_t len) const;

  std::vector<uint8_t> store_;
  std::vector<Held> frames_;
  size_t headerLen_ = 0;  // IP and TCP headers of each frame
  size_t segment_ = 0;    // payload of the first frame
  size_t total_ = 0;      // IP length of the joined packet
  uint32_t nextSeq_ = 0;
  bool closed_ = false;   // a short or PSH frame ended it
  uint8_t merged_[120] = {};
};

}  // namespace platform::tun
