// The packet worker against a fake tunnel: each packet for TLS leaves as a frame of its own, what
// one pass receives reaches the adapter in one send batch, a lost connection ends the session as
// the gateway's or as ours, and an idle worker sleeping in poll leaves its loop as soon as the
// tunnel wakes it.
#include "host/ssl/packet_worker.h"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/ssl/cstp/cstp_frames.h"
#include "host/ssl/dtls/dtls_transport.h"
#include "tests/unit/host/fake_tunnels.h"

namespace {

// An adapter with a queue of packets and a descriptor that never turns readable.
class QueueTun : public platform::tun::Driver {
 public:
  QueueTun() { EXPECT_EQ(::pipe(pipe_), 0); }
  ~QueueTun() override {
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  bool Load() override { return true; }
  platform::tun::Adapter* CreateAdapter(const std::string&, const std::string&) override {
    return nullptr;
  }
  void CloseAdapter(platform::tun::Adapter*) override {}
  platform::tun::Adapter* OpenAdapter(const std::string&) override { return nullptr; }
  uint64_t GetAdapterLuid(platform::tun::Adapter*) override { return 0; }
  platform::tun::Session* StartSession(platform::tun::Adapter*, uint32_t, int) override {
    return nullptr;
  }
  void EndSession(platform::tun::Session*) override {}
  const uint8_t* ReceivePacket(platform::tun::Session*, uint32_t* size) override {
    if (queue.empty()) return nullptr;
    current_ = queue.front();
    queue.pop_front();
    *size = static_cast<uint32_t>(current_.size());
    return current_.data();
  }
  void ReleaseReceivePacket(platform::tun::Session*, const uint8_t*) override {}
  uint8_t* AllocateSendPacket(platform::tun::Session*, uint32_t size) override {
    slot_.assign(size, 0);
    return slot_.data();
  }
  void SendPacket(platform::tun::Session*, const uint8_t*) override {
    events.push_back("send " + std::to_string(slot_.back()));
  }
  void BeginSendBatch(platform::tun::Session*) override { events.push_back("begin"); }
  void EndSendBatch(platform::tun::Session*) override { events.push_back("end"); }
  int GetReadWaitEvent(platform::tun::Session*) override { return pipe_[0]; }

  std::deque<std::vector<uint8_t>> queue;
  std::vector<std::string> events;  // what was handed to the adapter

 private:
  int pipe_[2] = {-1, -1};
  std::vector<uint8_t> current_;
  std::vector<uint8_t> slot_;
};

// DTLS records handed out one per read.
struct RecordsDtls : DtlsTransport {
  std::deque<std::vector<uint8_t>> records;
  void Close() override {}
  int32_t Write(const uint8_t*, size_t n) override { return static_cast<int32_t>(n); }
  int32_t Read(uint8_t* buf, size_t cap) override {
    if (records.empty()) return 0;
    const std::vector<uint8_t> r = records.front();
    records.pop_front();
    const size_t n = std::min(cap, r.size());
    std::copy(r.begin(), r.begin() + static_cast<long>(n), buf);
    return static_cast<int32_t>(n);
  }
  bool IsConnected() const override { return true; }
};

// A DTLS channel whose socket refuses the last `refused` records of a flush.
struct PartialDtls : RecordsDtls {
  size_t refused = 0;
  std::vector<std::vector<uint8_t>> queued, sent;
  int32_t Queue(uint8_t type, const uint8_t* payload, size_t len) override {
    std::vector<uint8_t> record{type};
    record.insert(record.end(), payload, payload + len);
    queued.push_back(record);
    return static_cast<int32_t>(len + 1);
  }
  size_t Flush() override {
    const size_t unsent = std::min(refused, queued.size());
    sent.insert(sent.end(), queued.begin(), queued.end() - static_cast<long>(unsent));
    queued.clear();
    return unsent;
  }
};

struct Rig {
  FakeWorkerTunnel tunnel;
  QueueTun tun;
  std::atomic<uint64_t> rx{0}, tx{0};
  int session = 0;
  PacketWorker::Deps Deps() {
    PacketWorker::Deps d;
    d.tun = &tun;
    d.session = reinterpret_cast<platform::tun::Session*>(&session);
    d.rx_bytes = &rx;
    d.tx_bytes = &tx;
    return d;
  }
};

std::vector<uint8_t> Packet(uint8_t fill) {
  std::vector<uint8_t> p(40, fill);
  p[0] = 0x45;
  return p;
}

TEST(PacketWorkerTest, EachPacketForTlsLeavesAsAFrameOfItsOwn) {
  // ocserv takes each TLS record for one frame: frames are never written together.
  Rig r;
  r.tun.queue = {Packet(1), Packet(2), Packet(3)};
  PacketWorker w(r.tunnel, r.Deps());
  ASSERT_TRUE(w.PumpOut());
  std::vector<std::string> want;
  for (uint8_t f : {1, 2, 3}) {
    const std::vector<uint8_t> p = Packet(f);
    want.push_back(BuildCstpFrame(kCstpData, p.data(), p.size()));
  }
  EXPECT_EQ(r.tunnel.writes, want);
  EXPECT_EQ(r.tx, 120u);
}

TEST(PacketWorkerTest, WhatDtlsDoesNotTakeOfAPassFollowsOverTlsInOrder) {
  for (const size_t refused : {size_t{0}, size_t{1}, size_t{3}}) {
    Rig r;
    auto dtls = std::make_shared<PartialDtls>();
    dtls->refused = refused;
    r.tunnel.dtls = dtls;
    r.tun.queue = {Packet(1), Packet(2), Packet(3)};
    PacketWorker w(r.tunnel, r.Deps());
    ASSERT_TRUE(w.PumpOut());
    std::vector<std::vector<uint8_t>> overDtls;
    std::vector<std::string> overTls;
    for (uint8_t f = 1; f <= 3; ++f) {
      std::vector<uint8_t> p = Packet(f);
      if (f <= 3 - refused) {
        p.insert(p.begin(), kCstpData);
        overDtls.push_back(p);
      } else {
        overTls.push_back(BuildCstpFrame(kCstpData, p.data(), p.size()));
      }
    }
    EXPECT_EQ(dtls->sent, overDtls) << refused;
    EXPECT_EQ(r.tunnel.writes, overTls) << refused;
    EXPECT_EQ(r.tx, 120u) << refused;
  }
}

TEST(PacketWorkerTest, WhatAPassReadsOverDtlsAndTlsReachesTheAdapterInOneSendBatch) {
  Rig r;
  auto dtls = std::make_shared<RecordsDtls>();
  for (uint8_t f : {1, 2}) {
    std::vector<uint8_t> record = Packet(f);
    record.insert(record.begin(), kCstpData);
    dtls->records.push_back(record);
  }
  r.tunnel.dtls = dtls;
  for (uint8_t f : {3, 4}) {
    const std::vector<uint8_t> p = Packet(f);
    r.tunnel.tlsIn += BuildCstpFrame(kCstpData, p.data(), p.size());
  }
  PacketWorker w(r.tunnel, r.Deps());
  ASSERT_TRUE(w.ReadIn());
  EXPECT_EQ(r.tun.events,
            (std::vector<std::string>{"begin", "send 1", "send 2", "send 3", "send 4", "end"}));
  EXPECT_EQ(r.rx, 160u);
}

TEST(PacketWorkerTest, ALostWriteEndsTheSessionAsTheGatewaysUnlessWeAreLeaving) {
  for (const bool cancelling : {false, true}) {
    Rig r;
    r.tunnel.writeResult = TlsIo::kLost;
    r.tunnel.cancelling = cancelling;
    r.tun.queue = {Packet(1)};
    PacketWorker w(r.tunnel, r.Deps());
    EXPECT_FALSE(w.PumpOut());
    EXPECT_EQ(r.tunnel.ended,
              std::vector<std::string>{cancelling ? "TLS send closed" : "SESSION_PREEMPTED"});
    EXPECT_EQ(r.tx, 0u);
  }
}

TEST(PacketWorkerTest, AnIdleWorkerLeavesItsLoopWhenWoken) {
  Rig r;
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  PacketWorker::Deps d = r.Deps();
  d.wake_fd = wake;
  auto done = std::async(std::launch::async, [&] { PacketWorker(r.tunnel, d).Run({}); });
  // Nothing to do and no keep-alive due: it sleeps until told.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  r.tunnel.running = false;
  const uint64_t one = 1;
  ASSERT_EQ(::write(wake, &one, sizeof one), 8);
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ::close(wake);
}

TEST(PacketWorkerTest, WhatAFullPassLeftOnTheAdapterGoesWithoutTheDevicePollingReadable) {
  // A pass takes at most 64 packets; the rest may be frames the driver cut from one offloaded
  // read, which the device's descriptor does not show: the worker must not sleep on them.
  Rig r;
  for (int i = 0; i < 150; ++i) r.tun.queue.push_back(Packet(static_cast<uint8_t>(i)));
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  PacketWorker::Deps d = r.Deps();
  d.wake_fd = wake;
  auto done = std::async(std::launch::async, [&] { PacketWorker(r.tunnel, d).Run({}); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (r.tx < 150u * 40 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(r.tx, 150u * 40);
  r.tunnel.running = false;
  const uint64_t one = 1;
  ASSERT_EQ(::write(wake, &one, sizeof one), 8);
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ::close(wake);
}

}  // namespace
