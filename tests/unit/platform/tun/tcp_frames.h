// IPv4 TCP frames for the offload tests, and checksums computed the slow, obvious way (16-bit
// big-endian words) to check the fast ones against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tcp_frames {

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kUrg = 0x20,
                  kCwr = 0x80;
// NOP NOP and a timestamp option, as Linux sends them.
inline std::vector<uint8_t> Timestamps(uint32_t value) {
  return {1, 1, 8, 10, uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
          uint8_t(value), 0, 0, 0, 7};
}

struct Spec {
  uint32_t seq = 1000;
  uint32_t ack = 5000;
  uint8_t flags = kAck;
  size_t payload = 0;
  uint16_t id = 0x1234;
  uint16_t sport = 40000, dport = 5201;
  uint8_t tos = 0, ttl = 64;
  uint16_t frag = 0x4000;  // DF
  uint8_t protocol = 6;
  std::vector<uint8_t> options = Timestamps(77);
  std::vector<uint8_t> ipOptions;
};

inline uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// The stream's byte at a sequence number, so a cut or a join shows in the payload.
inline uint8_t StreamByte(uint32_t seq) { return uint8_t(seq * 7 + 3); }

inline uint16_t RefSum(const std::vector<uint8_t>& bytes, uint32_t sum = 0) {
  for (size_t i = 0; i < bytes.size(); i += 2)
    sum += uint32_t(bytes[i] << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0));
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(sum);
}

inline size_t IpLen(const std::vector<uint8_t>& f) { return size_t(f[0] & 0x0F) * 4; }

inline bool IpChecksumOk(const std::vector<uint8_t>& f) {
  return RefSum({f.begin(), f.begin() + IpLen(f)}) == 0xFFFF;
}

// Over the pseudo-header and the segment from the IP header's end.
inline uint16_t RefL4Sum(const std::vector<uint8_t>& f) {
  const size_t ihl = IpLen(f), l4 = f.size() - ihl;
  std::vector<uint8_t> pseudo(f.begin() + 12, f.begin() + 20);
  pseudo.insert(pseudo.end(), {0, f[9], uint8_t(l4 >> 8), uint8_t(l4)});
  pseudo.insert(pseudo.end(), f.begin() + ihl, f.end());
  return RefSum(pseudo);
}
inline bool L4ChecksumOk(const std::vector<uint8_t>& f) { return RefL4Sum(f) == 0xFFFF; }

inline void FixIpChecksum(std::vector<uint8_t>& f) {
  Put16(&f[10], 0);
  Put16(&f[10], uint16_t(~RefSum({f.begin(), f.begin() + IpLen(f)})));
}

// The TCP (or UDP) checksum at its place, right for the frame as it is.
inline void FixL4Checksum(std::vector<uint8_t>& f) {
  const size_t at = IpLen(f) + (f[9] == 17 ? 6 : 16);
  Put16(&f[at], 0);
  Put16(&f[at], uint16_t(~RefL4Sum(f)));
}

// A frame with both checksums right.
inline std::vector<uint8_t> Frame(const Spec& s) {
  const size_t ihl = 20 + s.ipOptions.size(), thl = 20 + s.options.size();
  std::vector<uint8_t> f(ihl + thl + s.payload, 0);
  f[0] = uint8_t(0x40 | ihl / 4);
  f[1] = s.tos;
  Put16(&f[2], uint16_t(f.size()));
  Put16(&f[4], s.id);
  Put16(&f[6], s.frag);
  f[8] = s.ttl;
  f[9] = s.protocol;
  const uint8_t addrs[8] = {198, 19, 100, 10, 198, 18, 50, 2};
  std::copy(addrs, addrs + 8, f.begin() + 12);
  std::copy(s.ipOptions.begin(), s.ipOptions.end(), f.begin() + 20);
  uint8_t* t = &f[ihl];
  Put16(t, s.sport);
  Put16(t + 2, s.dport);
  Put16(t + 4, uint16_t(s.seq >> 16));
  Put16(t + 6, uint16_t(s.seq));
  Put16(t + 8, uint16_t(s.ack >> 16));
  Put16(t + 10, uint16_t(s.ack));
  t[12] = uint8_t(thl / 4 << 4);
  t[13] = s.flags;
  Put16(t + 14, 502);
  std::copy(s.options.begin(), s.options.end(), t + 20);
  for (size_t i = 0; i < s.payload; ++i) t[thl + i] = StreamByte(s.seq + uint32_t(i));
  FixIpChecksum(f);
  FixL4Checksum(f);
  return f;
}

// As the kernel leaves a packet whose checksum it hands to us: the pseudo-header's sum in
// the TCP checksum field.
inline std::vector<uint8_t> Partial(std::vector<uint8_t> f) {
  const size_t ihl = IpLen(f), l4 = f.size() - ihl;
  std::vector<uint8_t> pseudo(f.begin() + 12, f.begin() + 20);
  pseudo.insert(pseudo.end(), {0, f[9], uint8_t(l4 >> 8), uint8_t(l4)});
  Put16(&f[ihl + (f[9] == 17 ? 6 : 16)], RefSum(pseudo));
  return f;
}

inline size_t TcpHeaderLen(const std::vector<uint8_t>& f) { return size_t(f[IpLen(f) + 12] >> 4) * 4; }
inline std::vector<uint8_t> Payload(const std::vector<uint8_t>& f) {
  return {f.begin() + long(IpLen(f) + TcpHeaderLen(f)), f.end()};
}
inline uint8_t Flags(const std::vector<uint8_t>& f) { return f[IpLen(f) + 13]; }
inline uint32_t Seq(const std::vector<uint8_t>& f) { return Get32(&f[IpLen(f) + 4]); }

}  // namespace tcp_frames
