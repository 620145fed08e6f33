// The offloading device's queue against a fake device: one read's frames handed out one by
// one, a pass's frames written per TCP flow as one offloaded packet, and nothing it took lost
// when the device refuses a write part-way through a batch.
#include "platform/tun/vnet_queue.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "tests/unit/platform/tun/tcp_frames.h"

namespace {

using namespace tcp_frames;
using Bytes = std::vector<uint8_t>;

constexpr int kMtu = 1300;
constexpr size_t kFull = kMtu - 52;

struct Written {
  virtio_net_hdr hdr;
  Bytes packet;
};

class FakeDevice : public platform::tun::VnetDevice {
 public:
  std::deque<Bytes> reads;  // each behind its virtio header
  int readCalls = 0;
  std::vector<Written> writes;
  // An errno to refuse a write with, or 0 to take it.
  std::function<int(const Written&)> refuse;

  long Read(uint8_t* buf, size_t len) override {
    ++readCalls;
    if (reads.empty()) return -EAGAIN;
    const Bytes r = reads.front();
    reads.pop_front();
    std::memcpy(buf, r.data(), std::min(len, r.size()));
    return long(std::min(len, r.size()));
  }
  long Write(const iovec* pieces, int count) override {
    Bytes all;
    for (int i = 0; i < count; ++i) {
      const uint8_t* b = static_cast<const uint8_t*>(pieces[i].iov_base);
      all.insert(all.end(), b, b + pieces[i].iov_len);
    }
    Written w;
    std::memcpy(&w.hdr, all.data(), sizeof w.hdr);
    w.packet.assign(all.begin() + sizeof w.hdr, all.end());
    if (int e = refuse ? refuse(w) : 0) return -e;
    writes.push_back(w);
    return long(all.size());
  }
};

Bytes Behind(virtio_net_hdr h, const Bytes& packet) {
  Bytes r(sizeof h);
  std::memcpy(r.data(), &h, sizeof h);
  r.insert(r.end(), packet.begin(), packet.end());
  return r;
}

// Frame i of flow `port`, full-sized unless told.
Bytes Nth(size_t i, uint16_t port = 40000, size_t payload = kFull) {
  Spec s;
  s.sport = port;
  s.seq = 1000 + uint32_t(i * kFull);
  s.id = uint16_t(0x1234 + i);
  s.payload = payload;
  return Frame(s);
}

// What reached the device, offloaded packets cut back into frames.
std::vector<Bytes> Frames(const std::vector<Written>& writes) {
  std::vector<Bytes> frames;
  for (const Written& w : writes) {
    if (w.hdr.gso_type == VIRTIO_NET_HDR_GSO_NONE) {
      frames.push_back(w.packet);
      continue;
    }
    platform::tun::TcpSegmenter s;
    EXPECT_TRUE(s.Start(w.packet.data(), w.packet.size(), w.hdr.gso_size, kMtu));
    Bytes out(kMtu);
    while (s.Pending()) {
      const size_t n = s.Next(out.data());
      frames.emplace_back(out.begin(), out.begin() + long(n));
    }
  }
  return frames;
}

void Send(platform::tun::VnetQueue& q, const Bytes& frame) {
  uint8_t* slot = q.Allocate(uint32_t(frame.size()));
  ASSERT_NE(slot, nullptr);
  std::memcpy(slot, frame.data(), frame.size());
  q.Send(slot);
}

std::vector<size_t> Counts(const std::vector<Written>& writes) {
  std::vector<size_t> counts;
  for (const Written& w : writes) counts.push_back(Frames({w}).size());
  return counts;
}

TEST(VnetQueueTest, OneReadIsHandedOutFrameByFrameAndChecksumsLeftToUsAreFilledIn) {
  FakeDevice dev;
  platform::tun::VnetQueue q(dev, kMtu);
  Spec big;
  big.payload = 2 * kFull + 10;
  virtio_net_hdr tso{VIRTIO_NET_HDR_F_NEEDS_CSUM, VIRTIO_NET_HDR_GSO_TCPV4, 52, kFull, 20, 16};
  Spec udp;
  udp.protocol = 17;
  udp.options.clear();
  udp.payload = 99;
  virtio_net_hdr partial{VIRTIO_NET_HDR_F_NEEDS_CSUM, VIRTIO_NET_HDR_GSO_NONE, 0, 0, 20, 6};
  virtio_net_hdr ufo{0, VIRTIO_NET_HDR_GSO_UDP, 28, 500, 0, 0};
  const Bytes plain = Nth(7);
  dev.reads = {Behind(tso, Partial(Frame(big))), Behind(ufo, Frame(udp)), Bytes(10, 0),
               Behind(partial, Partial(Frame(udp))), Behind({}, plain)};

  std::vector<Bytes> got;
  std::vector<int> readsBefore;
  uint32_t size = 0;
  while (const uint8_t* p = q.Receive(&size)) {
    readsBefore.push_back(dev.readCalls);
    got.emplace_back(p, p + size);
  }
  ASSERT_EQ(got.size(), 5u);
  // The offloaded read's three frames come from the one read.
  EXPECT_EQ(readsBefore, (std::vector<int>{1, 1, 1, 4, 5}));
  EXPECT_EQ((std::vector<size_t>{got[0].size(), got[1].size(), got[2].size()}),
            (std::vector<size_t>{size_t(kMtu), size_t(kMtu), 62}));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(L4ChecksumOk(got[i]) && IpChecksumOk(got[i]));
  EXPECT_EQ(got[3], Frame(udp));
  EXPECT_EQ(got[4], plain);
}

TEST(VnetQueueTest, ABatchWritesEachRunOfAFlowAsOnePacketAndEveryOtherFrameAsItCame) {
  FakeDevice dev;
  platform::tun::VnetQueue q(dev, kMtu);
  Spec udp;
  udp.protocol = 17;
  udp.payload = 40;
  const std::vector<Bytes> sent = {Nth(0), Nth(1), Nth(2), Nth(0, 40001), Nth(3),
                                   Nth(4), Frame(udp),    Nth(5), Nth(1, 40001)};
  q.BeginBatch();
  for (const Bytes& f : sent) Send(q, f);
  q.EndBatch();
  EXPECT_EQ(Counts(dev.writes), (std::vector<size_t>{3, 1, 2, 1, 1, 1}));
  EXPECT_EQ(dev.writes[0].hdr.gso_type, VIRTIO_NET_HDR_GSO_TCPV4);
  EXPECT_EQ(dev.writes[1].hdr.gso_type, VIRTIO_NET_HDR_GSO_NONE);
  EXPECT_EQ(Frames(dev.writes), sent);

  // Outside a batch each frame is written as it is sent.
  dev.writes.clear();
  Send(q, Nth(6));
  EXPECT_EQ(dev.writes.size(), 1u);
  Send(q, Nth(7));
  EXPECT_EQ(Counts(dev.writes), (std::vector<size_t>{1, 1}));
}

TEST(VnetQueueTest, AWriteRefusedPartWayThroughABatchLosesNoFrame) {
  struct Case {
    int error;
    bool coalescesAfter;
  };
  for (const Case c : {Case{EINVAL, false}, Case{ENOBUFS, true}}) {
    SCOPED_TRACE(c.error);
    FakeDevice dev;
    std::vector<std::string> log;
    platform::tun::VnetQueue q(dev, kMtu, [&](const std::string& l) { log.push_back(l); });
    // The second offloaded packet is refused.
    int offloaded = 0;
    dev.refuse = [&](const Written& w) {
      return w.hdr.gso_type != VIRTIO_NET_HDR_GSO_NONE && ++offloaded == 2 ? c.error : 0;
    };
    const std::vector<Bytes> sent = {Nth(0), Nth(1), Nth(0, 40001), Nth(1, 40001),
                                     Nth(2, 40001), Nth(2)};
    q.BeginBatch();
    for (const Bytes& f : sent) Send(q, f);
    q.EndBatch();
    EXPECT_EQ(Counts(dev.writes), (std::vector<size_t>{2, 1, 1, 1, 1}));
    EXPECT_EQ(Frames(dev.writes), sent);

    // A device that refuses offloaded packets gets frames one by one from then on.
    dev.writes.clear();
    q.BeginBatch();
    for (size_t i = 3; i < 6; ++i) Send(q, Nth(i));
    q.EndBatch();
    EXPECT_EQ(dev.writes.size(), c.coalescesAfter ? 1u : 3u);
    EXPECT_EQ(log.size(), c.coalescesAfter ? 0u : 1u);
  }
}

}  // namespace
