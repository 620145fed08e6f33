// The CONNECT answer's time limit, on a fake clock: the whole answer must arrive within 40 s,
// however the gateway spreads it over reads.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "host/ssl/ssl_tunnel.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/fake_system_dns.h"
#include "tests/unit/host/ssl/ssl_tunnel_access.h"

namespace {

// True once the client end has taken everything written to it, or `done`.
bool WaitTaken(int clientFd, const std::atomic<bool>& done) {
  for (int i = 0; i < 2000 && !done; ++i) {
    int waiting = 0;
    if (ioctl(clientFd, FIONREAD, &waiting) == 0 && waiting == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done;
}

TEST(CstpConnect, TheHeaderLimitCoversTheWholeAnswerNotEachRead) {
  const char* pieces[] = {"HTTP/1.1 200 OK\r\n", "X-CSTP-Address: 10.0.0.2\r\n",
                          "X-CSTP-MTU: 1300\r\n", "\r\n"};
  struct Case {
    int64_t gapMs;  // fake time between two pieces
    bool ok;
    const char* err;
  } cases[] = {
      {10000, true, ""},                          // 30 s in all
      {20000, false, "CSTP header read timeout"},  // each gap half the limit, 40 s by the third
  };
  for (const Case& c : cases) {
    platform::testing::FakeMonotonic clock;
    platform::dns::FakeSystemDns dns;
    PskTlsPair pair;  // outlives the tunnel, which says goodbye on it
    ASSERT_TRUE(pair.Open());
    SslTunnel::Deps deps;
    deps.clock = &clock;
    deps.dns = &dns;
    deps.cleanupSettleMs = 0;
    SslTunnel tunnel(std::move(deps));
    SslTunnelTestAccess::AdoptTls(tunnel, pair.clientCtx, pair.client, pair.fds[0]);

    std::atomic<bool> done{false};
    bool ok = false;
    std::string err;
    std::thread reader([&] {
      ok = SslTunnelTestAccess::ReadCstpHeaders(tunnel, &err);
      done = true;
    });
    bool first = true;
    for (const char* piece : pieces) {
      if (done) break;
      // The clock moves only once the piece before has been read: the limit started with the
      // read of the first.
      if (!first) clock.Advance(c.gapMs);
      first = false;
      SSL_write(pair.server, piece, static_cast<int>(strlen(piece)));
      ASSERT_TRUE(WaitTaken(pair.fds[0], done)) << c.gapMs;
    }
    reader.join();
    EXPECT_EQ(ok, c.ok) << c.gapMs << " " << err;
    EXPECT_EQ(err, c.err) << c.gapMs;
  }
}

}  // namespace
