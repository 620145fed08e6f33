// Cutting an offloaded TCP packet into frames of at most the MTU, completing the checksums the
// kernel leaves to us, and joining a run of one flow's frames into one offloaded packet: every
// checksum recomputed the slow way, every cut put back together.
#include "platform/tun/offload.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/unit/platform/tun/tcp_frames.h"

namespace {

using namespace tcp_frames;
using Bytes = std::vector<uint8_t>;

constexpr size_t kMtu = 1300;
// IP 20 + TCP 20 + timestamps 12: the payload a frame of the MTU carries.
constexpr size_t kFull = kMtu - 52;

Spec Sized(size_t payload) {
  Spec s;
  s.payload = payload;
  return s;
}

// Runs one packet through a segmenter until nothing is pending. An empty result is how a refusal
// by Start shows. The buffer is reused for each frame, so the n bytes written are copied out
// before the next call.
std::vector<Bytes> Cut(const Bytes& packet, size_t gsoSize, size_t mtu = kMtu) {
  platform::tun::TcpSegmenter s;
  std::vector<Bytes> frames;
  if (!s.Start(packet.data(), packet.size(), gsoSize, mtu)) return frames;
  Bytes out(mtu);
  while (s.Pending()) {
    const size_t n = s.Next(out.data());
    frames.emplace_back(out.begin(), out.begin() + long(n));
  }
  return frames;
}

// The sizes are whole frame lengths, 52 header bytes included: a payload of 2500 cut by 1000 gives
// 1052, 1052 and 552. A gsoSize above what the MTU carries is capped: 3000 bytes at 1448 go out as
// 1248, 1248 and 504 of payload.
struct CutCase {
  std::string name;
  size_t payload, gsoSize;
  std::vector<size_t> sizes;
};

TEST(TcpSegmenterTest, CutsAtTheMtuWithEachFramesHeadersAndChecksums) {
  const std::vector<CutCase> cases = {
      {"exactly the MTU", kFull, kFull, {kMtu}},
      {"one byte over the MTU", kFull + 1, kFull, {kMtu, 53}},
      {"a last short segment", 3 * kFull + 100, kFull, {kMtu, kMtu, kMtu, 152}},
      {"segments below the MTU", 2500, 1000, {1052, 1052, 552}},
      {"segments the MTU cannot carry", 3000, 1448, {kMtu, kMtu, 556}},
      {"no segment size given", kFull + 1, 0, {kMtu, 53}},
  };
  for (const CutCase& c : cases) {
    SCOPED_TRACE(c.name);
    Spec spec;
    spec.payload = c.payload;
    spec.flags = kAck | kPsh | kFin | kCwr;
    spec.id = 0xFFFE;  // wraps
    // Wraps inside the first full frame: 256 bytes reach zero, so after 1248 bytes the second
    // frame starts at sequence number 992.
    spec.seq = 0xFFFFFF00;
    const Bytes packet = Frame(spec);
    // Partial leaves only the pseudo-header's sum in the TCP checksum field, so a right checksum
    // in a frame must come from the segmenter.
    const std::vector<Bytes> frames = Cut(Partial(packet), c.gsoSize);

    std::vector<size_t> sizes;
    Bytes payload;
    uint32_t seq = spec.seq;
    for (size_t i = 0; i < frames.size(); ++i) {
      const Bytes& f = frames[i];
      SCOPED_TRACE("frame " + std::to_string(i));
      sizes.push_back(f.size());
      EXPECT_EQ(Get16(&f[2]), f.size());
      EXPECT_EQ(Get16(&f[4]), uint16_t(spec.id + i));
      EXPECT_TRUE(IpChecksumOk(f));
      EXPECT_TRUE(L4ChecksumOk(f));
      EXPECT_EQ(Seq(f), seq);
      const bool first = i == 0, last = i + 1 == frames.size();
      // PSH and FIN belong to the end of the data and CWR to its start, so a packet cut into
      // several frames may not repeat them. A single frame is both first and last and keeps all
      // three.
      EXPECT_EQ(Flags(f), kAck | (last ? kPsh | kFin : 0) | (first ? kCwr : 0));
      // Everything else of the headers as it came: addresses, ports, ack, window, options.
      EXPECT_TRUE(std::equal(f.begin() + 6, f.begin() + 10, packet.begin() + 6));
      // The gaps between the compared ranges hold what is set for each frame: the IP checksum at
      // 10, the sequence number at 24, the flags at 33 and the TCP checksum at 36.
      EXPECT_TRUE(std::equal(f.begin() + 12, f.begin() + 24, packet.begin() + 12));
      EXPECT_TRUE(std::equal(f.begin() + 28, f.begin() + 33, packet.begin() + 28));
      EXPECT_TRUE(std::equal(f.begin() + 34, f.begin() + 36, packet.begin() + 34));
      EXPECT_TRUE(std::equal(f.begin() + 40, f.begin() + 52, packet.begin() + 40));
      const Bytes p = Payload(f);
      payload.insert(payload.end(), p.begin(), p.end());
      seq += uint32_t(p.size());
    }
    EXPECT_EQ(sizes, c.sizes);
    // Equal sizes alone would not show bytes lost, repeated or swapped at a cut; the payloads in
    // order must give back the original stream.
    EXPECT_EQ(payload, Payload(packet));
  }
}

TEST(TcpSegmenterTest, RefusesWhatItCannotCut) {
  Spec udp;
  udp.protocol = 17;
  udp.payload = 2000;
  Bytes v6 = Frame(Sized(2000));
  // Version 6 in the high half of the byte; the header length of 5 words stays valid, so the
  // version is the only thing wrong.
  v6[0] = 0x65;
  Bytes truncated = Frame(Sized(2000));
  Spec longHeaders = Sized(2000);
  // With 40 option bytes the headers take 20 + 60 = 80, exactly the MTU used below, which leaves
  // no room for payload.
  longHeaders.options = Bytes(40, 1);
  const Bytes longHeaderFrame = Frame(longHeaders);
  // The IP length field still says 2052 while 1500 bytes are given.
  truncated.resize(1500);
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"UDP", Frame(udp)},
      {"not IPv4", v6},
      {"shorter than its IP length", truncated},
      {"headers as long as the MTU", longHeaderFrame},
  };
  for (const auto& [name, packet] : cases) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Cut(packet, 1000, 80).empty());
  }
}

TEST(ChecksumAddTest, SumsEveryLengthStartAndSplitAsSixteenBitWordsDo) {
  // The sum runs in memory order: folded and read big-endian it is the words' sum.
  auto sum = [](const uint8_t* p, size_t n, uint64_t start = 0) {
    const uint16_t s = platform::tun::ChecksumFold(platform::tun::ChecksumAdd(p, n, start));
    // Reading the folded sum byte by byte as it lies in memory gives the same number on
    // little-endian and big-endian hosts.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&s);
    return uint16_t(b[0] << 8 | b[1]);
  };
  Bytes data(100);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 37 + 11);
  // Four starts shift the data against word alignment, and the lengths run from zero up, so the
  // short tails after whole words are covered too.
  for (size_t start = 0; start < 4; ++start) {
    for (size_t len = 0; start + len <= data.size(); ++len) {
      const uint8_t* p = data.data() + start;
      const uint16_t want = RefSum({p, p + len});
      ASSERT_EQ(sum(p, len), want) << "start " << start << ", length " << len;
      // Cuts fall on even offsets only: after an odd one the second part's bytes would change
      // places within their 16-bit words, and the two sums would not add up.
      for (size_t cut = 0; cut <= len; cut += 2) {
        ASSERT_EQ(sum(p + cut, len - cut, platform::tun::ChecksumAdd(p, cut)), want)
            << "start " << start << ", length " << len << ", cut " << cut;
      }
    }
  }
  // The largest IP packet of all ones: no carry may be lost.
  const Bytes ones(65535, 0xFF);
  // These bytes are 32767 words of 0xFFFF and a last byte padded to 0xFF00. Full words fold away
  // in ones' complement, so the expected sum is 0xFF00.
  EXPECT_EQ(sum(ones.data(), ones.size()), RefSum(ones));
}

TEST(CompleteChecksumTest, FillsInTheChecksumLeftToUsAndRefusesOffsetsOutsideThePacket) {
  Spec udp;
  udp.protocol = 17;
  udp.options.clear();  // the 8-byte UDP header is the first 8 of the TCP one's place
  udp.payload = 301;    // odd
  const std::vector<std::pair<Bytes, size_t>> cases = {{Frame(Sized(77)), 16},
                                                       {Frame(udp), 6}};
  for (const auto& [packet, offset] : cases) {
    Bytes partial = Partial(packet);
    ASSERT_TRUE(platform::tun::CompleteChecksum(partial.data(), partial.size(), 20, offset));
    EXPECT_TRUE(L4ChecksumOk(partial));
    EXPECT_EQ(partial, packet);
  }
  Bytes p = Frame(Sized(10));
  const size_t n = p.size();
  // The first two offsets miss narrowly: a start at the packet's end leaves nothing to sum, and 20
  // + (n - 21) puts the field's second byte one past the end.
  EXPECT_FALSE(platform::tun::CompleteChecksum(p.data(), n, n, 0));
  EXPECT_FALSE(platform::tun::CompleteChecksum(p.data(), n, 20, n - 21));
  // Added to 20 this offset wraps round to 19, which a plain check of the sum against the length
  // would let through.
  EXPECT_FALSE(platform::tun::CompleteChecksum(p.data(), n, 20, size_t(-1)));
  // The last offset that fits: the field takes the final two bytes.
  EXPECT_TRUE(platform::tun::CompleteChecksum(p.data(), n, 20, n - 22));
}

// Frames i = 0.. of one flow: payload each, consecutive sequence numbers and IP ids.
Bytes Nth(size_t i, size_t payload = kFull, uint8_t flags = kAck) {
  Spec s;
  // The step is kFull whatever the payload, so a frame after a shorter one leaves a gap unless its
  // sequence number is moved back.
  s.seq = 1000 + uint32_t(i * kFull);
  s.id = uint16_t(0x1234 + i);
  s.payload = payload;
  s.flags = flags;
  return Frame(s);
}

// Lays the pieces Packet returns end to end, as a gathered write would send them, and leaves the
// virtio header in hdr.
Bytes Joined(platform::tun::TcpRun& run, virtio_net_hdr* hdr) {
  std::vector<iovec> pieces;
  run.Packet(hdr, &pieces);
  Bytes packet;
  for (const iovec& v : pieces) {
    const uint8_t* b = static_cast<const uint8_t*>(v.iov_base);
    packet.insert(packet.end(), b, b + v.iov_len);
  }
  return packet;
}

TEST(TcpRunTest, ARunOfOneFlowBecomesOneOffloadedPacketThatCutsBackIntoTheSameFrames) {
  const std::vector<Bytes> frames = {Nth(0), Nth(1), Nth(2), Nth(3, 300, kAck | kPsh)};
  platform::tun::TcpRun run;
  for (const Bytes& f : frames) ASSERT_TRUE(run.Add(f.data(), f.size()));
  virtio_net_hdr h;
  Bytes packet = Joined(run, &h);

  EXPECT_EQ(h.flags, VIRTIO_NET_HDR_F_NEEDS_CSUM);
  EXPECT_EQ(h.gso_type, VIRTIO_NET_HDR_GSO_TCPV4);
  EXPECT_EQ(h.gso_size, kFull);
  EXPECT_EQ(h.hdr_len, 52);
  EXPECT_EQ(h.csum_start, 20);
  EXPECT_EQ(h.csum_offset, 16);
  // The headers are there once, followed by the payloads of all four frames.
  EXPECT_EQ(packet.size(), 52 + 3 * kFull + 300);
  EXPECT_EQ(Get16(&packet[2]), packet.size());
  EXPECT_TRUE(IpChecksumOk(packet));
  EXPECT_EQ(Flags(packet), kAck | kPsh);
  // What the kernel finishes from the pseudo-header's sum is the packet's checksum.
  Bytes finished = packet;
  ASSERT_TRUE(platform::tun::CompleteChecksum(finished.data(), finished.size(), h.csum_start,
                                              h.csum_offset));
  EXPECT_TRUE(L4ChecksumOk(finished));
  // Whole frames are compared, so the consecutive IP ids, the PSH on the last frame alone and both
  // checksums must all come back from the one packet.
  EXPECT_EQ(Cut(packet, h.gso_size), frames);

  // A lone frame goes as it came.
  run.Clear();
  // The same run is used again after Clear, so nothing of the earlier four frames may show in the
  // result.
  ASSERT_TRUE(run.Add(frames[0].data(), frames[0].size()));
  EXPECT_EQ(Joined(run, &h), frames[0]);
  EXPECT_EQ(h.gso_type, VIRTIO_NET_HDR_GSO_NONE);
  EXPECT_EQ(h.flags, 0);
}

// The third frame of the flow, changed.
Bytes Third(const std::function<void(Spec&)>& change) {
  Spec s;
  s.seq = 1000 + uint32_t(2 * kFull);
  s.id = 0x1236;
  s.payload = kFull;
  // The change is made before Frame computes the checksums, so a refusal comes from the changed
  // field and not from a wrong sum. Unchanged, the frame equals Nth(2).
  change(s);
  return Frame(s);
}

struct RunCase {
  std::string name;
  std::vector<Bytes> frames;
  size_t taken;  // how many join before one is refused
};

// Where 0 are taken, the frame cannot even start a run; where 2 are, it cannot extend two good
// ones. The case after a short frame moves the sequence number back by kFull - 100, so the third
// frame follows without a gap and only the short one before it can end the run.
TEST(TcpRunTest, WhatBreaksARun) {
  Bytes badTcp = Nth(2);
  // Flips a payload bit, which the TCP checksum covers and the IP header's does not.
  badTcp.back() ^= 1;
  Bytes badIp = Nth(2);
  // Flips a bit of the IP checksum itself, which the TCP checksum does not cover.
  badIp[10] ^= 1;
  const auto field = Third;
  const std::vector<RunCase> cases = {
      {"another flow", {Nth(0), Nth(1), field([](Spec& s) { s.sport++; })}, 2},
      {"a gap", {Nth(0), Nth(1), Nth(3)}, 2},
      {"a frame again", {Nth(0), Nth(1), Nth(1)}, 2},
      {"a larger frame", {Nth(0), Nth(1), field([](Spec& s) { s.payload++; })}, 2},
      {"after a short frame", {Nth(0), Nth(1, 100), field([](Spec& s) { s.seq -= kFull - 100; })}, 2},
      {"after PSH", {Nth(0), Nth(1, kFull, kAck | kPsh), Nth(2)}, 2},
      {"another ack", {Nth(0), Nth(1), field([](Spec& s) { s.ack++; })}, 2},
      {"other options", {Nth(0), Nth(1), field([](Spec& s) { s.options = Timestamps(78); })}, 2},
      {"ECN marked", {Nth(0), Nth(1), field([](Spec& s) { s.tos = 3; })}, 2},
      {"another TTL", {Nth(0), Nth(1), field([](Spec& s) { s.ttl = 63; })}, 2},
      {"FIN", {Nth(0), Nth(1), field([](Spec& s) { s.flags |= kFin; })}, 2},
      {"SYN", {field([](Spec& s) { s.flags |= kSyn; })}, 0},
      {"RST", {field([](Spec& s) { s.flags = kRst | kAck; })}, 0},
      {"URG", {field([](Spec& s) { s.flags |= kUrg; })}, 0},
      {"CWR", {field([](Spec& s) { s.flags |= kCwr; })}, 0},
      {"no ACK", {field([](Spec& s) { s.flags = kPsh; })}, 0},
      {"no payload", {Nth(0), Nth(1), field([](Spec& s) { s.payload = 0; })}, 2},
      {"IP options", {field([](Spec& s) { s.ipOptions = {1, 1, 1, 0}; })}, 0},
      {"a fragment", {field([](Spec& s) { s.frag = 0x2000; })}, 0},
      {"UDP", {field([](Spec& s) { s.protocol = 17; })}, 0},
      {"a wrong TCP checksum", {Nth(0), Nth(1), badTcp}, 2},
      {"a wrong IP checksum", {Nth(0), Nth(1), badIp}, 2},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform::tun::TcpRun run;
    size_t taken = 0;
    while (taken < c.frames.size() && run.Add(c.frames[taken].data(), c.frames[taken].size()))
      ++taken;
    EXPECT_EQ(taken, c.taken);
    // The count must match after the refusal too: a refused frame leaves no trace in the run.
    EXPECT_EQ(run.Count(), c.taken);
  }
}

TEST(TcpRunTest, ARunEndsAtTheIpLengthAndAtItsFrameLimit) {
  // With full frames the length field decides: 1 + 64235 / 1248 = 52 frames make 64948 bytes, and
  // one more would make 66196. Small frames reach kMaxFrames first.
  struct Limit {
    size_t payload, taken;
  } limits[] = {
      {kFull, 1 + (65535 - kMtu) / kFull},    // the IP length field's limit
      {100, platform::tun::TcpRun::kMaxFrames},
  };
  for (const Limit& l : limits) {
    platform::tun::TcpRun run;
    size_t taken = 0;
    for (;; ++taken) {
      // The IP id keeps its default in each frame, so the run is expected to take frames whose ids
      // do not count up.
      Spec s;
      s.seq = 1000 + uint32_t(taken * l.payload);
      s.payload = l.payload;
      const Bytes f = Frame(s);
      if (!run.Add(f.data(), f.size())) break;
    }
    EXPECT_EQ(taken, l.taken);
    virtio_net_hdr h;
    EXPECT_LE(Joined(run, &h).size(), 65535u);
  }
}

}  // namespace
