// The packet worker's DTLS side against a scripted transport: what each received record type
// does (the gateway's DPD over DTLS included, which ocserv never sends), and the fall-backs to
// TLS after a failed read or write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "host/ssl/dtls/dtls_transport.h"
#include "host/ssl/ssl_tunnel.h"
#include "platform/testing/fake_system_dns.h"
#include "tests/unit/host/ssl/ssl_tunnel_access.h"

namespace {

struct ScriptedTransport : DtlsTransport {
  std::deque<std::vector<uint8_t>> records;  // returned one per Read, then readEnd
  // 0 means there is nothing more to read, -1 makes the read fail.
  int32_t readEnd = 0;
  bool echoWrites = true;  // else Write returns writeResult
  int32_t writeResult = 0;
  std::vector<std::vector<uint8_t>> written;
  void Close() override {}
  int32_t Write(const uint8_t* d, size_t n) override {
    written.emplace_back(d, d + n);
    return echoWrites ? static_cast<int32_t>(n) : writeResult;
  }
  int32_t Read(uint8_t* b, size_t cap) override {
    if (records.empty()) return readEnd;
    std::vector<uint8_t> r = records.front();
    records.pop_front();
    // A record longer than cap is cut and its rest is lost, as with a datagram, since the whole
    // record has already left the queue.
    size_t n = std::min(cap, r.size());
    std::memcpy(b, r.data(), n);
    return static_cast<int32_t>(n);
  }
  // Stays true even after a scripted failure, so a move to TLS must come from what Read or Write
  // returned.
  bool IsConnected() const override { return true; }
};

// Records what the worker hands to the adapter.
class AdapterSink : public platform::tun::Driver {
 public:
  std::vector<std::vector<uint8_t>> delivered;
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
  const uint8_t* ReceivePacket(platform::tun::Session*, uint32_t*) override { return nullptr; }
  void ReleaseReceivePacket(platform::tun::Session*, const uint8_t*) override {}
  uint8_t* AllocateSendPacket(platform::tun::Session*, uint32_t size) override {
    // One slot serves every packet: the pointer is valid until the next allocation, so each packet
    // must be filled and sent before another is allocated.
    slot_.assign(size, 0);
    return slot_.data();
  }
  // Copies the slot whatever pointer is passed, which keeps earlier packets intact when the slot
  // is reused.
  void SendPacket(platform::tun::Session*, const uint8_t*) override { delivered.push_back(slot_); }
  int GetReadWaitEvent(platform::tun::Session*) override { return -1; }

 private:
  std::vector<uint8_t> slot_;
};

// 28 bytes, of which only the first is a real header value: 0x45 is version 4 with a 20-byte
// header. The remaining fields, the length included, just hold the fill byte that tells packets
// apart.
std::vector<uint8_t> Ipv4Packet(uint8_t fill) {
  std::vector<uint8_t> p(28, fill);
  p[0] = 0x45;
  return p;
}

// Puts the one-byte type in front of the payload: type 0x04 with "ping!" gives six bytes, 04 and
// then the five letters.
std::vector<uint8_t> Record(uint8_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> r(payload.size() + 1);
  r[0] = type;
  std::copy(payload.begin(), payload.end(), r.begin() + 1);
  return r;
}

// A tunnel wired to the fakes with the scripted DTLS transport already installed, so a test starts
// at the data phase. The tunnel is declared after dns because it keeps a plain pointer to it, and
// members are destroyed in reverse order.
struct Rig {
  platform::dns::FakeSystemDns dns;
  std::shared_ptr<AdapterSink> tun = std::make_shared<AdapterSink>();
  std::shared_ptr<ScriptedTransport> dtls = std::make_shared<ScriptedTransport>();
  std::unique_ptr<SslTunnel> tunnel;
  // Only its address matters: it serves as a session handle that AdapterSink never looks into.
  int session = 0;
  Rig() {
    SslTunnel::Deps p;
    p.tun = tun;
    p.dns = &dns;
    tunnel = std::make_unique<SslTunnel>(std::move(p));
    SslTunnelTestAccess::Install(*tunnel, dtls,
                                 reinterpret_cast<platform::tun::Session*>(&session));
  }
  // The destructor's body runs before any member is destroyed, so the transport, the adapter and
  // the session variable still exist during the detach.
  ~Rig() { SslTunnelTestAccess::Detach(*tunnel); }
};

}  // namespace

TEST(DtlsWorkerPathsTest, EachReceivedRecordTypeDoesItsPart) {
  Rig r;
  const std::vector<uint8_t> ping = {'p', 'i', 'n', 'g', '!'};
  // The IPv6 packet is 40 bytes of 0x60; the high half of its first byte is the version, 6.
  const std::vector<uint8_t> v4 = Ipv4Packet(0x11), v6(40, 0x60);
  r.dtls->records = {
      Record(0x03, ping),             // the gateway's DPD request
      Record(0x00, v4),               // data
      {0x00},                         // data without a packet
      Record(0x00, v6),               // IPv6 chatter is not routed into the tunnel
      Record(0x04, ping),             // a DPD response
      Record(0x05, {}),               // DISCONNECT: the pass reads on
      Record(0x00, Ipv4Packet(0x22)),
  };
  // readEnd is still 0, so the pass ends on an empty queue and not on a read error.
  SslTunnelTestAccess::Drain(*r.tunnel);

  // The one write is the answer to the 0x03 request, with its payload sent back under type 0x04.
  // The received 0x04 record must not cause another.
  ASSERT_EQ(r.dtls->written.size(), 1u);
  EXPECT_EQ(r.dtls->written[0], Record(0x04, ping));
  ASSERT_EQ(r.tun->delivered.size(), 2u);
  EXPECT_EQ(r.tun->delivered[0], v4);
  EXPECT_EQ(r.tun->delivered[1], Ipv4Packet(0x22));
  // Counts packet bytes without the type byte, and only for the two delivered packets: 2 * 28 =
  // 56.
  EXPECT_EQ(SslTunnelTestAccess::Rx(*r.tunnel), 2 * v4.size());
  // The DISCONNECT ends the session but is no DTLS failure, so the data transport still reads UDP
  // while the tunnel is no longer running.
  EXPECT_EQ(r.tunnel->LastError(), "SESSION_PREEMPTED");
  EXPECT_EQ(r.tunnel->Status(), TunnelStatus::kDisconnected);
  EXPECT_FALSE(SslTunnelTestAccess::Running(*r.tunnel));
  EXPECT_EQ(r.tunnel->DataTransport(), Transport::kUdp);
}

TEST(DtlsWorkerPathsTest, AFailedReadOrWriteMovesTheDataPlaneToTlsForGood) {
  struct Case {
    const char* name;
    bool failRead;
    int32_t writeResult;
  } cases[] = {
      {"read error", true, 0},
      {"write would block", false, 0},
      {"write error", false, -1},
  };
  // Each case gets a new Rig, because the move to TLS lasts for the life of the tunnel.
  for (const Case& c : cases) {
    Rig r;
    if (c.failRead) {
      r.dtls->readEnd = -1;
      SslTunnelTestAccess::Drain(*r.tunnel);
    } else {
      r.dtls->echoWrites = false;
      r.dtls->writeResult = c.writeResult;
      // The packet goes to TLS instead (not up here, so that send fails).
      SslTunnelTestAccess::Send(*r.tunnel, Ipv4Packet(0x33));
      EXPECT_EQ(r.dtls->written.size(), 1u) << c.name;
    }
    EXPECT_EQ(r.tunnel->DataTransport(), Transport::kTcp) << c.name;
    // Losing DTLS costs only the faster path; the tunnel itself stays connected.
    EXPECT_EQ(r.tunnel->Status(), TunnelStatus::kConnected) << c.name;

    // Neither direction touches DTLS again.
    r.dtls->records = {Record(0x00, Ipv4Packet(0x44))};
    r.dtls->echoWrites = true;
    SslTunnelTestAccess::Drain(*r.tunnel);
    SslTunnelTestAccess::Send(*r.tunnel, Ipv4Packet(0x55));
    // The transport would work again by now, so the record still in the queue shows that the
    // worker no longer reads from it.
    EXPECT_EQ(r.dtls->records.size(), 1u) << c.name;
    // The 1 is the failed write from above; in the read case nothing was ever written, so the
    // count stays 0.
    EXPECT_EQ(r.dtls->written.size(), c.failRead ? 0u : 1u) << c.name;
    EXPECT_TRUE(r.tun->delivered.empty()) << c.name;
  }
}
