/*
 * Sums, cuts and joins IPv4 TCP packets in memory, with no device involved. Checksums are added up
 * in memory order into a wide sum, folded to 16 bits at the end and stored without a byte swap;
 * the segmenter and the run both build on this. TcpSegmenter goes from one large packet to frames:
 * Start checks the headers and fixes the cut, then Next builds a frame per call. TcpRun goes the
 * other way: Add copies matching frames into one store, and Packet describes them as a single
 * packet that points into that store.
 */
#include "platform/tun/offload.h"

#include <algorithm>
#include <cstring>

namespace platform::tun {

namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;
constexpr size_t kIpv4Min = 20, kTcpMin = 20;
constexpr size_t kMaxIpLen = 65535;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}
// A folded sum stored as it was summed (the sums run in memory order).
void PutSum(uint8_t* p, uint16_t sum) { std::memcpy(p, &sum, 2); }

// The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
size_t IpHeaderLen(const uint8_t* ip) { return size_t(ip[0] & 0x0F) * 4; }
size_t TcpHeaderLen(const uint8_t* tcp) { return size_t(tcp[12] >> 4) * 4; }

// The field lies inside the summed header, so it must be zero while the sum runs. Call this after
// the last change to the header.
void SetIpChecksum(uint8_t* ip, size_t ihl) {
  PutSum(ip + 10, 0);
  PutSum(ip + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(ip, ihl))));
}

// A sum taken over data that includes its own correct checksum folds to 0xFFFF, so no field has to
// be cleared to verify it.
bool SumsToZero(uint64_t sum) { return ChecksumFold(sum) == 0xFFFF; }

}  // namespace

uint64_t ChecksumAdd(const uint8_t* data, size_t len, uint64_t sum) {
  // 32-bit words into 64 bits: no carry is lost for any packet size. Two sums side by side
  // over 16 bytes a step take half the time of one word a step.
  uint64_t low = 0, high = 0;
  for (; len >= 16; data += 16, len -= 16) {
    uint64_t w[2];
    std::memcpy(w, data, 16);
    // Each 64-bit load is split into 32-bit halves, which leaves the upper half of the
    // accumulators free to collect carries. The memcpy above allows data at any alignment.
    low += (w[0] & 0xFFFFFFFF) + (w[1] & 0xFFFFFFFF);
    high += (w[0] >> 32) + (w[1] >> 32);
  }
  sum += low + high;
  for (; len >= 4; data += 4, len -= 4) {
    uint32_t w;
    std::memcpy(&w, data, 4);
    sum += w;
  }
  if (len >= 2) {
    uint16_t w;
    std::memcpy(&w, data, 2);
    sum += w;
    data += 2;
    len -= 2;
  }
  if (len) {
    // An odd last byte is padded with a zero after it: 01 02 03 is summed as 01 02 and 03 00. When
    // sums are chained, only the last piece may therefore have an odd length.
    const uint8_t last[2] = {data[0], 0};
    uint16_t w;
    std::memcpy(&w, last, 2);
    sum += w;
  }
  return sum;
}

// Carries out of the low half are added back in at the bottom: 0x12345 becomes 0x2345 + 1 =
// 0x2346. The steps repeat because such an addition can carry again.
uint16_t ChecksumFold(uint64_t sum) {
  sum = (sum & 0xFFFFFFFF) + (sum >> 32);
  sum = (sum & 0xFFFFFFFF) + (sum >> 32);
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint64_t PseudoHeaderSum(const uint8_t* ip, uint8_t protocol, size_t l4Len) {
  // After the two addresses come a zero byte, the protocol and the length in network order: TCP
  // with 1480 bytes gives 0, 6, 0x05, 0xC8.
  const uint8_t tail[4] = {0, protocol, static_cast<uint8_t>(l4Len >> 8),
                           static_cast<uint8_t>(l4Len)};
  return ChecksumAdd(tail, 4, ChecksumAdd(ip + 12, 8));
}

bool CompleteChecksum(uint8_t* packet, size_t len, size_t start, size_t offset) {
  // Subtracting in this order cannot wrap. With len 40 and start 20, offset 16 leaves 4 bytes and
  // passes, while offset 19 leaves 1 and fails.
  if (start >= len || offset > len - start || len - start - offset < 2) return false;
  // The checksum field is not cleared first: it already holds the pseudo-header's sum, which has
  // to be part of the total.
  uint16_t sum = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(packet + start, len - start)));
  // Zero means "no checksum" to UDP; its one's complement twin says the same to everyone.
  if (sum == 0) sum = 0xFFFF;
  PutSum(packet + start + offset, sum);
  return true;
}

bool TcpSegmenter::Start(const uint8_t* packet, size_t len, size_t gsoSize, size_t mtu) {
  // Reset before the checks, so a refused packet leaves Pending false and no frames of an earlier
  // one.
  frames_ = index_ = 0;
  if (len < kIpv4Min + kTcpMin || (packet[0] >> 4) != 4 || packet[9] != kTcp) return false;
  const size_t ihl = IpHeaderLen(packet);
  const size_t total = Get16(packet + 2);
  if (ihl < kIpv4Min || total > len || total < ihl + kTcpMin) return false;
  const size_t thl = TcpHeaderLen(packet + ihl);
  // Headers that fill the MTU are refused, which also keeps segment_ from being zero or wrapping
  // below.
  if (thl < kTcpMin || ihl + thl > total || ihl + thl >= mtu) return false;
  packet_ = packet;
  ipLen_ = ihl;
  headerLen_ = ihl + thl;
  payloadLen_ = total - headerLen_;
  // With an MTU of 1400, 40 bytes of headers and gsoSize 1460, a segment is 1360 bytes; a payload
  // of 4000 then makes three frames of 1360, 1360 and 1280. A gsoSize of 0 leaves the choice to
  // the MTU, and a packet without payload still makes one frame.
  segment_ = std::min(mtu - headerLen_, gsoSize ? gsoSize : mtu);
  frames_ = std::max<size_t>(1, (payloadLen_ + segment_ - 1) / segment_);
  return true;
}

// Call only while Pending is true. It reads the packet given to Start each time, so that buffer
// must not be reused between frames.
size_t TcpSegmenter::Next(uint8_t* out) {
  const size_t offset = index_ * segment_;
  const size_t n = std::min(segment_, payloadLen_ - offset);
  std::memcpy(out, packet_, headerLen_);
  std::memcpy(out + headerLen_, packet_ + headerLen_ + offset, n);

  Put16(out + 2, static_cast<uint16_t>(headerLen_ + n));
  Put16(out + 4, static_cast<uint16_t>(Get16(packet_ + 4) + index_));
  SetIpChecksum(out, ipLen_);

  uint8_t* tcp = out + ipLen_;
  Put32(tcp + 4, Get32(packet_ + ipLen_ + 4) + static_cast<uint32_t>(offset));
  // A FIN on an earlier frame would announce the end of the stream before the rest of the payload.
  if (index_ + 1 < frames_) tcp[13] &= static_cast<uint8_t>(~(kFin | kPsh));
  if (index_ > 0) tcp[13] &= static_cast<uint8_t>(~kCwr);
  const size_t l4 = headerLen_ - ipLen_ + n;
  PutSum(tcp + 16, 0);
  PutSum(tcp + 16, static_cast<uint16_t>(
                       ~ChecksumFold(ChecksumAdd(tcp, l4, PseudoHeaderSum(out, kTcp, l4)))));
  ++index_;
  return headerLen_ + n;
}

bool Coalescible(const uint8_t* p, size_t len) {
  // The total length must equal len, or trailing bytes would be joined into the stream as payload.
  if (len < kIpv4Min + kTcpMin || p[0] != 0x45 || p[9] != kTcp || Get16(p + 2) != len) return false;
  // The mask covers the more-fragments bit and the 13-bit offset, and lets DF (0x4000) through.
  if ((Get16(p + 6) & 0x3FFF) != 0) return false;  // a fragment
  const uint8_t* tcp = p + kIpv4Min;
  const size_t thl = TcpHeaderLen(tcp);
  if (thl < kTcpMin || kIpv4Min + thl >= len) return false;
  if ((tcp[12] & 0x0F) != 0 || (tcp[13] & ~(kAck | kPsh)) != 0 || !(tcp[13] & kAck)) return false;
  const size_t l4 = len - kIpv4Min;
  return SumsToZero(ChecksumAdd(p, kIpv4Min)) &&
         SumsToZero(ChecksumAdd(tcp, l4, PseudoHeaderSum(p, kTcp, l4)));
}

TcpRun::TcpRun() {
  // Room for the longest joined packet plus a header per frame, so adding frames does not
  // reallocate the store.
  store_.reserve(kMaxIpLen + kMaxFrames * sizeof merged_);
  frames_.reserve(kMaxFrames);
}

void TcpRun::Clear() {
  store_.clear();
  frames_.clear();
  closed_ = false;
}

bool TcpRun::Continues(const uint8_t* p, size_t len) const {
  const uint8_t* first = store_.data();
  // The length check comes first: headerLen_ is at least 40 in a started run, which covers the
  // fixed header bytes read below.
  if (len <= headerLen_ || p[0] != 0x45 || TcpHeaderLen(p + kIpv4Min) + kIpv4Min != headerLen_)
    return false;
  const size_t payload = len - headerLen_;
  // The kernel cuts the joined packet every segment_ bytes, so a larger frame could not be
  // restored to its own boundaries.
  if (payload > segment_ || total_ + payload > kMaxIpLen) return false;
  if (Get32(p + kIpv4Min + 4) != nextSeq_) return false;
  // TOS, DF, TTL, protocol and addresses; ports; acknowledgement; options.
  return p[1] == first[1] && (p[6] & 0x40) == (first[6] & 0x40) && p[8] == first[8] &&
         p[9] == first[9] && std::memcmp(p + 12, first + 12, 12) == 0 &&
         std::memcmp(p + 28, first + 28, 4) == 0 &&
         std::memcmp(p + 40, first + 40, headerLen_ - 40) == 0;
}

bool TcpRun::Add(const uint8_t* p, size_t len) {
  if (!frames_.empty()) {
    // These comparisons run before Coalescible, which has to sum the whole frame. A refusal leaves
    // the held run unchanged.
    if (closed_ || frames_.size() >= kMaxFrames || !Continues(p, len)) return false;
  } else {
    headerLen_ = kIpv4Min + (len >= kIpv4Min + kTcpMin ? TcpHeaderLen(p + kIpv4Min) : 0);
  }
  if (!Coalescible(p, len)) return false;
  const size_t payload = len - headerLen_;
  if (frames_.empty()) {
    segment_ = payload;
    // The first frame counts with its headers, later ones only with their payload: two frames of
    // 1400 bytes with 40 of headers give 1400 + 1360 = 2760.
    total_ = len;
    nextSeq_ = Get32(p + kIpv4Min + 4);
  } else {
    total_ += payload;
  }
  nextSeq_ += static_cast<uint32_t>(payload);
  // A shorter payload can only be the last segment of the cut, and PSH may only stand on the last
  // one, so either ends the run.
  closed_ = payload < segment_ || (p[kIpv4Min + 13] & kPsh);
  frames_.push_back({store_.size(), len});
  store_.insert(store_.end(), p, p + len);
  return true;
}

iovec TcpRun::Frame(size_t i) const {
  return {const_cast<uint8_t*>(store_.data() + frames_[i].at), frames_[i].len};
}

void TcpRun::Packet(virtio_net_hdr* hdr, std::vector<iovec>* pieces) {
  *hdr = virtio_net_hdr{};
  pieces->clear();
  if (frames_.size() == 1) {
    pieces->push_back(Frame(0));
    return;
  }
  const uint8_t* last = store_.data() + frames_.back().at;
  std::memcpy(merged_, store_.data(), headerLen_);
  Put16(merged_ + 2, static_cast<uint16_t>(total_));
  SetIpChecksum(merged_, kIpv4Min);
  // Only the last frame can carry PSH, since it closes the run; the copied header is the first
  // frame's and would lose it.
  merged_[kIpv4Min + 13] |= last[kIpv4Min + 13] & kPsh;
  // The kernel finishes the checksum from the pseudo-header's sum.
  PutSum(merged_ + kIpv4Min + 16, ChecksumFold(PseudoHeaderSum(merged_, kTcp, total_ - kIpv4Min)));

  hdr->flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
  hdr->gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
  hdr->hdr_len = static_cast<uint16_t>(headerLen_);
  hdr->gso_size = static_cast<uint16_t>(segment_);
  hdr->csum_start = kIpv4Min;
  hdr->csum_offset = 16;
  pieces->push_back({merged_, headerLen_});
  for (const Held& f : frames_)
    pieces->push_back({const_cast<uint8_t*>(store_.data() + f.at + headerLen_), f.len - headerLen_});
}

}  // namespace platform::tun
