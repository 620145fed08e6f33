/*
 * Runs the PSK client against a fake gateway that works in memory, with flags to disturb its
 * answers. A PskRun ties one client to one gateway and counts the sockets opened, and the cases go
 * from refused arguments through the handshake to reading, writing and closing. After a handshake
 * the test uses the gateway's keys to seal records and push them as datagrams, which gives it
 * control over sequence numbers and damage.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_gateway.h"
#include "host/ssl/dtls/dtls_psk_client.h"

namespace {

const std::vector<uint8_t> kAppId = {0xA1, 0xA2, 0xA3, 0xA4};

struct PskRun {
  // The gateway and the counter are declared before the client because the opener given to the
  // client uses both, and members are initialised in this order.
  std::shared_ptr<FakeGateway> gw = std::make_shared<FakeGateway>();
  int opened = 0;
  DtlsPskClient client{DtlsPskClient::Deps{FakeOpener(gw, &opened)}};
  std::string err;
  PskRun() { client.SetTiming(60, 1); }
  // The default key is the one the gateway holds; any other makes the handshake fail.
  bool Connect(const std::vector<uint8_t>& psk = std::vector<uint8_t>(32, 0x42), int port = 443) {
    return client.Connect("gw", port, psk.data(), psk.size(), kAppId.data(), kAppId.size(), "",
                          &err);
  }
};

}  // namespace

TEST(DtlsPskClientTest, RefusesBadArgumentsBeforeAnySocket) {
  struct Case {
    const char* name;
    size_t pskLen;
    int port;
    size_t appIdLen;
    const char* err;
  } cases[] = {
      {"empty psk", 0, 443, 4, "bad args"},
      {"port 0", 32, 0, 4, "bad args"},
      {"negative port", 32, -1, 4, "bad args"},
      {"app id over 32 bytes", 32, 443, 33, "App-ID longer than 32 bytes"},
  };
  for (const Case& c : cases) {
    PskRun r;
    // The buffers are longer than the lengths passed, so 33 App-ID bytes can be claimed without
    // pointing past the end, and an empty PSK still has a valid pointer.
    std::vector<uint8_t> psk(32, 1), appId(40, 2);
    EXPECT_FALSE(r.client.Connect("gw", c.port, psk.data(), c.pskLen, appId.data(), c.appIdLen,
                                  "", &r.err))
        << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.opened, 0) << c.name;
  }
}

TEST(DtlsPskClientTest, HandshakeCompletesDespiteFlightQuirks) {
  struct Case {
    const char* name;
    void (*set)(FakeGateway&);
  } cases[] = {
      {"plain", [](FakeGateway&) {}},
      {"first flight in two datagrams", [](FakeGateway& g) { g.splitFirstFlight = true; }},
      {"ServerHello twice, last counts", [](FakeGateway& g) { g.duplicateServerHello = true; }},
      {"undecryptable record before Finished", [](FakeGateway& g) { g.junkBeforeFinished = true; }},
  };
  for (const Case& c : cases) {
    PskRun r;
    c.set(*r.gw);
    EXPECT_TRUE(r.Connect()) << c.name << ": " << r.err;
    EXPECT_TRUE(r.client.IsConnected()) << c.name;
    // One ClientHello means the quirk was absorbed within the first attempt and not cured by a
    // retry.
    ASSERT_EQ(r.gw->clientHellos.size(), 1u) << c.name;
    // The App-ID travels as the session id.
    const std::vector<uint8_t>& ch = r.gw->clientHellos[0];
    // The session id length follows 13 bytes of record header, 12 of handshake header, 2 of
    // version and 32 of random: offset 59. The id itself fills 60 to 63.
    EXPECT_EQ(ch[13 + 12 + 34], kAppId.size());
    EXPECT_EQ(std::vector<uint8_t>(ch.begin() + 60, ch.begin() + 64), kAppId);
  }
}

TEST(DtlsPskClientTest, FailedAttemptsEndWithTheirTexts) {
  struct Case {
    const char* name;
    void (*set)(FakeGateway&);
    std::vector<uint8_t> psk;
    const char* err;
  } cases[] = {
      {"only HelloVerifyRequest", [](FakeGateway& g) { g.helloVerifyOnly = true; },
       std::vector<uint8_t>(32, 0x42), "handshake timeout waiting ServerHello"},
      {"ServerHello too short", [](FakeGateway& g) { g.shortServerHello = true; },
       std::vector<uint8_t>(32, 0x42), "handshake timeout waiting ServerHello"},
      {"wrong server verify data", [](FakeGateway& g) { g.wrongVerifyData = true; },
       std::vector<uint8_t>(32, 0x42), "server Finished verify mismatch"},
      {"gateway has another key", [](FakeGateway&) {}, std::vector<uint8_t>(32, 0x43),
       "timeout waiting server Finished"},
  };
  for (const Case& c : cases) {
    PskRun r;
    c.set(*r.gw);
    EXPECT_FALSE(r.Connect(c.psk)) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_FALSE(r.client.IsConnected()) << c.name;
    // Three attempts on the one socket, each with a fresh client random.
    EXPECT_EQ(r.opened, 1) << c.name;
    // The hellos differ only if the random is drawn anew for each attempt, as the other inputs
    // stay the same.
    ASSERT_EQ(r.gw->clientHellos.size(), 3u) << c.name;
    EXPECT_NE(r.gw->clientHellos[0], r.gw->clientHellos[1]) << c.name;
    EXPECT_NE(r.gw->clientHellos[1], r.gw->clientHellos[2]) << c.name;
  }
}

TEST(DtlsPskClientTest, ReadDeliversOneRecordPerDatagram) {
  PskRun r;
  ASSERT_TRUE(r.Connect()) << r.err;
  uint8_t buf[64];

  EXPECT_EQ(r.client.Read(buf, sizeof(buf)), 0) << "nothing waiting";

  // Two records in one datagram: only the first that opens; a bad one is skipped.
  std::vector<uint8_t> bad = r.gw->Seal(1, {0x00, 0x01});
  // The last byte belongs to the GCM tag, so flipping one bit makes authentication fail.
  bad[bad.size() - 1] ^= 1;
  // The datagram holds bad (1), a (2) and b (3). Read steps over bad, returns a and drops the
  // rest, so the next call finds nothing, not b.
  std::vector<uint8_t> d = bad, a = r.gw->Seal(2, {0x00, 0xAA}), b = r.gw->Seal(3, {0x00, 0xBB});
  d.insert(d.end(), a.begin(), a.end());
  d.insert(d.end(), b.begin(), b.end());
  r.gw->Push(d);
  ASSERT_EQ(r.client.Read(buf, sizeof(buf)), 2);
  EXPECT_EQ(buf[1], 0xAA);
  EXPECT_EQ(r.client.Read(buf, sizeof(buf)), 0);

  // A replayed datagram is dropped; the forged record that failed to open used up no
  // number, and a forged one far ahead does not move the window.
  r.gw->Push(a);
  EXPECT_EQ(r.client.Read(buf, sizeof(buf)), 0);
  // If this record moved the window before it was authenticated, the top would be 1000 and the
  // genuine sequence 1 below would be refused as too old.
  std::vector<uint8_t> ahead = r.gw->Seal(1000, {0x00, 0xEE});
  ahead[ahead.size() - 1] ^= 1;
  r.gw->Push(ahead);
  EXPECT_EQ(r.client.Read(buf, sizeof(buf)), 0);
  // Sequence 1 lies one behind the top of 2 and is still unmarked, because the damaged record with
  // that number never opened.
  r.gw->Push(r.gw->Seal(1, {0x00, 0x11}));
  ASSERT_EQ(r.client.Read(buf, sizeof(buf)), 2);
  EXPECT_EQ(buf[1], 0x11);
  // A small buffer cuts the payload.
  r.gw->Push(r.gw->Seal(4, {0x00, 0x44}));
  EXPECT_EQ(r.client.Read(buf, 1), 1);

  // A record of another epoch or type yields nothing; an oversized datagram is an error.
  std::vector<uint8_t> hs;
  // Properly sealed with the server's key under an unused sequence number, so the type is the only
  // ground for ignoring it. The bytes in buf are just filler.
  SealDtlsRecord(r.gw->keys.serverWriteKey, r.gw->keys.serverWriteIv, 1, 9, kDtlsHandshake, buf,
                 2, &hs, nullptr);
  r.gw->Push(hs);
  EXPECT_EQ(r.client.Read(buf, sizeof(buf)), 0);
  r.gw->Push(std::vector<uint8_t>(5000, 0));
  EXPECT_EQ(r.client.Read(buf, sizeof(buf)), -1);

  // An empty datagram is an error too.
  r.gw->Push({});
  EXPECT_EQ(r.client.Read(buf, sizeof(buf)), -1);
}

TEST(DtlsPskClientTest, WriteSealsWithGrowingSequenceAndKeepsItOnWouldBlock) {
  PskRun r;
  ASSERT_TRUE(r.Connect()) << r.err;
  const uint8_t pkt[3] = {0x00, 0x45, 0x01};
  EXPECT_EQ(r.client.Write(pkt, 0), -1);
  EXPECT_EQ(r.client.Write(nullptr, 3), -1);

  ASSERT_EQ(r.client.Write(pkt, 3), 3);
  r.gw->sendWouldBlock = true;
  // 0 means the socket would block and the caller may try again, as opposed to -1 for an error.
  EXPECT_EQ(r.client.Write(pkt, 3), 0);
  r.gw->sendWouldBlock = false;
  ASSERT_EQ(r.client.Write(pkt, 3), 3);

  // The last two entries are the accepted writes around the blocked one. The first 11 bytes are
  // type, version, epoch and a 6-byte sequence; the Finished used sequence 0 of epoch 1, so data
  // starts at 1.
  const std::vector<uint8_t>& first = r.gw->sent[r.gw->sent.size() - 2];
  const std::vector<uint8_t>& second = r.gw->sent.back();
  // Epoch 1, sequence 1 after the Finished, then 2: the blocked write used no number.
  EXPECT_EQ(std::vector<uint8_t>(first.begin(), first.begin() + 11),
            (std::vector<uint8_t>{23, 0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(second[10], 2);
  EXPECT_EQ(r.gw->OpenFromClient(second), std::vector<uint8_t>(pkt, pkt + 3));
}

TEST(DtlsPskClientTest, CloseIsIdempotentAndEndsTheChannel) {
  PskRun r;
  r.client.Close();  // never connected
  ASSERT_TRUE(r.Connect()) << r.err;
  r.client.Close();
  r.client.Close();
  uint8_t buf[8] = {1};
  EXPECT_FALSE(r.client.IsConnected());
  EXPECT_EQ(r.client.Read(buf, sizeof(buf)), -1);
  EXPECT_EQ(r.client.Write(buf, 1), -1);
}
