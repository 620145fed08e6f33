/*
 * Drives a DtlsKeepaliveTransport over a recording inner transport and a fake clock, so idle
 * periods pass without real waiting. Probes go out from inside Read, which is why clock steps are
 * followed by a Read before the sent list is checked. That list holds data and probes alike, so
 * its size tells whether a probe was added.
 */
#include <gtest/gtest.h>

#include <vector>

#include "host/ssl/dtls/dtls_upgrade_keepalive.h"
#include "platform/testing/fake_clock.h"

namespace {

struct RecordingTransport : DtlsTransport {
  std::vector<std::vector<uint8_t>> sent;
  bool connected = true;
  // A nonzero value is returned after the datagram was recorded, so a failed probe still counts in
  // sent.
  int32_t writeResult = 0;  // 0: echo the length
  void Close() override { connected = false; }
  int32_t Write(const uint8_t* d, size_t n) override {
    if (!connected) return -1;
    sent.emplace_back(d, d + n);
    return writeResult ? writeResult : static_cast<int32_t>(n);
  }
  int32_t Read(uint8_t*, size_t) override { return connected ? 0 : -1; }
  bool IsConnected() const override { return connected; }
};

}  // namespace

TEST(DtlsKeepaliveTest, ProbesOnlyAfterAnIdleDpdPeriod) {
  platform::testing::FakeMonotonic clock;
  auto inner = std::make_shared<RecordingTransport>();
  DtlsKeepaliveTransport t(inner, std::chrono::seconds(2), clock);
  uint8_t buf[16];
  const uint8_t pkt[2] = {0x00, 0x45};

  clock.Advance(1999);
  EXPECT_EQ(t.Read(buf, sizeof buf), 0);
  EXPECT_TRUE(inner->sent.empty());

  // Sending data resets the idle time.
  ASSERT_EQ(t.Write(pkt, 2), 2);
  // 3499 ms since the start but 1500 ms since the write: a probe here would mean Write had not
  // restarted the period.
  clock.Advance(1500);
  t.Read(buf, sizeof buf);
  EXPECT_EQ(inner->sent.size(), 1u);

  // 1500 + 500 reaches the 2000 ms period exactly, and that is enough for a probe.
  clock.Advance(500);
  t.Read(buf, sizeof buf);
  ASSERT_EQ(inner->sent.size(), 2u);
  EXPECT_EQ(inner->sent[1], std::vector<uint8_t>{0x03});

  // One probe per idle period, also when the probe could not be sent.
  inner->writeResult = -1;
  t.Read(buf, sizeof buf);
  clock.Advance(2000);
  t.Read(buf, sizeof buf);
  t.Read(buf, sizeof buf);
  EXPECT_EQ(inner->sent.size(), 3u);

  // A closed channel is not probed, and Close reaches the client.
  t.Close();
  EXPECT_FALSE(inner->connected);
  clock.Advance(10000);
  EXPECT_EQ(t.Read(buf, sizeof buf), -1);
  EXPECT_EQ(inner->sent.size(), 3u);
  EXPECT_EQ(DtlsKeepaliveInterval(0), std::chrono::seconds(30));
  EXPECT_EQ(DtlsKeepaliveInterval(2), std::chrono::seconds(2));
}
