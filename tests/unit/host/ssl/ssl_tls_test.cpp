// The control connection's write buffer on a real TLS connection over a socket pair whose
// socket takes little at a time: a pass of frames the socket cannot take at once arrives
// whole, one record per frame, in order, and a frame sent at once goes behind it.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "host/ssl/cstp/cstp_frames.h"
#include "host/ssl/ssl_tunnel.h"
#include "platform/testing/fake_system_dns.h"
#include "tests/unit/host/ssl/ssl_tunnel_access.h"

namespace {

std::string Frame(size_t len, uint8_t fill) {
  const std::vector<uint8_t> payload(len, fill);
  return BuildCstpFrame(kCstpData, payload.data(), payload.size());
}

// The records the server end reads until it has `count` of them (or the pair closes).
std::vector<std::string> ReadRecords(SSL* server, size_t count) {
  std::vector<std::string> out;
  char buf[20000];
  while (out.size() < count) {
    const int n = SSL_read(server, buf, sizeof buf);
    if (n <= 0) break;
    out.emplace_back(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(SslTunnelTls, APassTheSocketTakesOnlyInPartsArrivesWholeAndInOrder) {
  platform::dns::FakeSystemDns dns;
  PskTlsPair pair;
  ASSERT_TRUE(pair.Open());
  const int small = 4096;
  ASSERT_EQ(setsockopt(pair.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  SslTunnel::Deps deps;
  deps.dns = &dns;
  deps.cleanupSettleMs = 0;
  SslTunnel tunnel(std::move(deps));
  SslTunnelTestAccess::AdoptTls(tunnel, pair.clientCtx, pair.client, pair.fds[0]);

  // A pass of frames at the MTU's size and smaller ones, each with its own fill.
  std::vector<std::string> frames;
  for (size_t i = 0; i < 64; ++i) frames.push_back(Frame(i % 3 ? 1400 : 40 + i, uint8_t(i)));
  for (const std::string& f : frames)
    ASSERT_EQ(SslTunnelTestAccess::Queue(tunnel, f), TlsIo::kDone);
  EXPECT_EQ(SslTunnelTestAccess::Flush(tunnel), TlsIo::kWouldBlock);
  const size_t unsent = SslTunnelTestAccess::Unsent(tunnel);
  EXPECT_GT(unsent, 0u);

  // A frame sent at once waits for the rest of the pass and goes behind it.
  const std::string last = Frame(8, 0xEE);
  auto reader = std::async(std::launch::async,
                           [&] { return ReadRecords(pair.server, frames.size() + 1); });
  std::string err;
  EXPECT_EQ(SslTunnelTestAccess::TlsWrite(tunnel, last, &err), true) << err;
  EXPECT_EQ(SslTunnelTestAccess::Unsent(tunnel), 0u);
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::vector<std::string> want = frames;
  want.push_back(last);
  EXPECT_EQ(reader.get(), want);
  EXPECT_EQ(SslTunnelTestAccess::Flush(tunnel), TlsIo::kDone);
}

}  // namespace
