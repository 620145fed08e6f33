/*
 * Tests two steps of a DTLS upgrade without any network: which method an offer leads to, and what
 * becomes of a handshake once it has ended. A Tunnel holds the flags, lock and transport slot that
 * FinishDtlsUpgrade works on, and a FakeTransport stands for the client, remembering whether it
 * was closed. The tests set the flags first, make the call, then read the outcome back from the
 * same objects. One test changes a flag from a second thread while the call is still waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host/ssl/dtls/dtls_upgrade_install.h"

namespace {

struct FakeTransport : DtlsTransport {
  bool closed = false;
  void Close() override { closed = true; }
  int32_t Write(const uint8_t*, size_t n) override { return static_cast<int32_t>(n); }
  int32_t Read(uint8_t*, size_t) override { return 0; }
  bool IsConnected() const override { return !closed; }
};

struct Tunnel {
  std::atomic<bool> running{false};
  std::atomic<bool> cancel{false};
  std::mutex state;
  std::shared_ptr<DtlsTransport> installed;
  std::atomic<bool> active{false};
  // Starts at 1 so that a write of the 2 passed to FinishDtlsUpgrade shows up as a change.
  std::atomic<uint8_t> transport{1};
  // Atomics and a mutex cannot be copied, so the target refers to these members; the Tunnel must
  // outlive the call that uses it.
  DtlsInstallTarget Target() { return {running, cancel, state, installed, active, transport}; }
};

}  // namespace

TEST(DtlsUpgradeTest, MethodFollowsTheOffer) {
  struct Case {
    const char* cipher;
    const char* hint;
    bool sessionId;
    DtlsMethod method;
  } cases[] = {
      {"psk-negotiate", "tcp-only", false, DtlsMethod::kPsk},
      {"PSK", "tcp-only", false, DtlsMethod::kPsk},
      {"PSK-NEGOTIATE", "legacy", true, DtlsMethod::kPsk},
      {"AES256-GCM-SHA384", "tcp-only", true, DtlsMethod::kLegacy},
      {"AES128-SHA", "legacy", false, DtlsMethod::kLegacy},
      {"AES256-GCM-SHA384", "tcp-only", false, DtlsMethod::kNone},
      {"", "tcp-only", false, DtlsMethod::kNone},
  };
  // PSK matches in either letter case and wins even over a "legacy" hint with a session id;
  // without PSK, the hint or the session id alone is enough for legacy.
  for (const Case& c : cases)
    EXPECT_EQ(ChooseDtlsMethod(c.cipher, c.hint, c.sessionId), c.method) << c.cipher;
}

TEST(DtlsUpgradeTest, FinishedHandshakeIsInstalledOnlyIntoARunningTunnel) {
  struct Case {
    const char* name;
    bool ok, running, cancel;
    DtlsInstallOutcome outcome;
    bool closed;
  } cases[] = {
      {"installed", true, true, false, DtlsInstallOutcome::kInstalled, false},
      {"cancelled after the handshake", true, true, true, DtlsInstallOutcome::kCancelled, true},
      {"handshake failed, worker not running", false, false, false, DtlsInstallOutcome::kFailed,
       false},
      {"handshake failed during a cancel", false, true, true, DtlsInstallOutcome::kCancelled,
       false},
  };
  for (const Case& c : cases) {
    Tunnel t;
    t.running = c.running;
    t.cancel = c.cancel;
    auto client = std::make_shared<FakeTransport>();
    EXPECT_EQ(FinishDtlsUpgrade(client, c.ok, "e", 443, 2, true, t.Target()), c.outcome) << c.name;
    // Only the client whose handshake succeeded and was then cancelled gets closed; after a failed
    // handshake the call leaves it as it is.
    EXPECT_EQ(client->closed, c.closed) << c.name;
    bool installed = c.outcome == DtlsInstallOutcome::kInstalled;
    EXPECT_EQ(t.installed != nullptr, installed) << c.name;
    EXPECT_EQ(t.active.load(), installed) << c.name;
    EXPECT_EQ(t.transport.load(), installed ? 2 : 1) << c.name;
  }
}

// running stays false here, so the call has nothing to install into and must wait until cancel is
// set after about 100 ms. The two-second bound leaves room for a slow machine.
TEST(DtlsUpgradeTest, ADisconnectEndsTheWaitForTheWorkerAtOnce) {
  Tunnel t;
  auto client = std::make_shared<FakeTransport>();
  std::thread disconnect([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    t.cancel = true;
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(FinishDtlsUpgrade(client, true, "", 443, 2, false, t.Target()),
            DtlsInstallOutcome::kCancelled);
  // Joined before t and client go out of scope, since the thread writes to t; the check before it
  // is an EXPECT, because an early return would destroy a joinable thread and end the process.
  disconnect.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(client->closed);
  EXPECT_EQ(t.installed, nullptr);
}
