/*
 * Moves packets between a tun device with virtio headers and callers that want plain IP frames.
 * Receive gives out what the segmenter still holds before it reads again, finishing partial
 * checksums on packets that are not offloaded. On the way out, Allocate and Send share one slot;
 * within a batch the frames collect in a run, which Flush writes as one packet when a frame does
 * not fit or the batch ends.
 */
#include "platform/tun/vnet_queue.h"

#include <cerrno>
#include <cstring>

namespace platform::tun {

namespace {
constexpr size_t kHeader = sizeof(virtio_net_hdr);
constexpr size_t kMaxPacket = 65535;
}  // namespace

VnetQueue::VnetQueue(VnetDevice& device, int mtu, LogFn log)
    : device_(device),
      mtu_(mtu > 0 ? static_cast<size_t>(mtu) : 1500),
      log_(std::move(log)),
      rx_(kHeader + kMaxPacket),
      frame_(mtu_),
      tx_(kMaxPacket + 1) {
  // Room for the virtio header, the merged header and one payload piece per frame.
  pieces_.reserve(TcpRun::kMaxFrames + 2);
}

const uint8_t* VnetQueue::Receive(uint32_t* size) {
  for (;;) {
    // The segmenter reads from rx_, so its frames must be finished before the next read overwrites
    // them.
    if (segmenter_.Pending()) {
      *size = static_cast<uint32_t>(segmenter_.Next(frame_.data()));
      return frame_.data();
    }
    const long n = device_.Read(rx_.data(), rx_.size());
    if (n <= 0) return nullptr;
    if (static_cast<size_t>(n) <= kHeader) continue;
    virtio_net_hdr h;
    std::memcpy(&h, rx_.data(), kHeader);
    uint8_t* packet = rx_.data() + kHeader;
    const size_t len = static_cast<size_t>(n) - kHeader;
    const uint8_t gso = h.gso_type & ~VIRTIO_NET_HDR_GSO_ECN;
    if (gso != VIRTIO_NET_HDR_GSO_NONE) {
      // Only TCP over IPv4 is offered to the device; anything else offloaded is dropped.
      if (gso == VIRTIO_NET_HDR_GSO_TCPV4) segmenter_.Start(packet, len, h.gso_size, mtu_);
      continue;
    }
    if ((h.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) &&
        !CompleteChecksum(packet, len, h.csum_start, h.csum_offset))
      continue;
    *size = static_cast<uint32_t>(len);
    return packet;
  }
}

uint8_t* VnetQueue::Allocate(uint32_t size) {
  if (size > tx_.size()) return nullptr;
  txSize_ = size;
  return tx_.data();
}

void VnetQueue::Send(const uint8_t*) {
  if (!batch_ || !coalesce_) {
    WriteFrame(tx_.data(), txSize_);
  } else if (!run_.Add(tx_.data(), txSize_)) {
    // The held run goes out before the frame that did not fit, which keeps the order of sending. A
    // frame that cannot start a run either is written alone.
    Flush();
    if (!run_.Add(tx_.data(), txSize_)) WriteFrame(tx_.data(), txSize_);
  }
}

void VnetQueue::EndBatch() {
  Flush();
  batch_ = false;
}

// A full queue drops the frame (EAGAIN), as a full ring would.
void VnetQueue::WriteFrame(const uint8_t* frame, size_t len) {
  virtio_net_hdr none{};
  const iovec pieces[2] = {{&none, kHeader}, {const_cast<uint8_t*>(frame), len}};
  (void)device_.Write(pieces, 2);
}

void VnetQueue::Flush() {
  if (run_.Count() == 0) return;
  virtio_net_hdr h;
  run_.Packet(&h, &pieces_);
  pieces_.insert(pieces_.begin(), iovec{&h, kHeader});
  const long n = device_.Write(pieces_.data(), static_cast<int>(pieces_.size()));
  // A run of one already went out as a plain frame, so writing it again would gain nothing.
  if (n < 0 && run_.Count() > 1) {
    // Every frame the queue took still goes, one by one.
    for (size_t i = 0; i < run_.Count(); ++i) {
      const iovec f = run_.Frame(i);
      WriteFrame(static_cast<const uint8_t*>(f.iov_base), f.iov_len);
    }
    // Only -EINVAL ends joining for the rest of this queue's life; a full device (EAGAIN) does
    // not.
    if (n == -EINVAL && coalesce_) {
      coalesce_ = false;
      if (log_) log_("tun: the device refused an offloaded packet; writing frames one by one");
    }
  }
  run_.Clear();
}

}  // namespace platform::tun
