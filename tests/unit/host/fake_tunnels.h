// Every fake tunnel of the host's tests, in three kinds:
// - FakeSsl and FakeWg: controllable stand-ins for both tunnels; each connect can succeed,
//   fail, hang until cancelled or wait at a gate the test opens; every call is written to one
//   shared journal.
// - RecordingSslTunnel and RecordingWgTunnel: they only record what was asked of them, one
//   line each, into a file (for host processes a test starts).
// - FakeWorkerTunnel: the SSL tunnel's side of the packet worker, recording its TLS writes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/ssl/packet_worker.h"
#include "host/tunnel_interfaces.h"

// A latch that opens once and stays open: a Wait that starts after Open returns at once, so a test
// may open it before or after the call reaches it. It has no way to close again; use a new Gate
// for a second stop.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(m_);
    // Set under the lock, so a waiter cannot check the flag, miss the notify and then sleep until
    // its time limit.
    open_ = true;
    cv_.notify_all();
  }
  // False when it was not opened within 10 s, so a broken test fails instead of hanging.
  bool Wait() {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Both fakes write to the same journal under one lock, so the order of its entries is the order of
// the calls across the two tunnels, whichever threads made them.
class Journal {
 public:
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(m_);
    events_.push_back(e);
  }
  // Returns a copy taken under the lock, so a test can walk it while other threads still add
  // entries.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(m_);
    return events_;
  }
  size_t Count(const std::string& e) {
    std::lock_guard<std::mutex> lock(m_);
    size_t n = 0;
    // Each exact match adds 1. Part of a name does not count: "ssl.Connect" does not match
    // "ssl.Disconnect".
    for (auto& x : events_) n += (x == e);
    return n;
  }

 private:
  std::mutex m_;
  std::vector<std::string> events_;
};

// What both fakes share: the journal, and a check that two tunnels are never up together.
struct FakeWorld {
  Journal journal;
  // Atomic because each fake holds its own FakeBehaviour mutex, not a common one, while it reads
  // the other's flag.
  std::atomic<bool> sslUp{false};
  std::atomic<bool> wgUp{false};
  // The fakes set this but do not clear it, so an overlap that has already ended can still be
  // checked at the end of a test.
  std::atomic<bool> bothUpSeen{false};
};

// What one apply call was given. ApplyDefaultRoute records an entry with these defaults: empty
// lists, mtu 0, split false.
struct ApplyArgs {
  std::vector<std::string> dns;
  std::vector<std::string> routes;
  int mtu = 0;
  bool split = false;
};

// Behaviour shared by both fakes. Fields are set by the test before the call they steer.
struct FakeBehaviour {
  // Guards the plain fields below. The gates, flags and counters are atomic instead, so that a
  // test can read or change them while a call is held up.
  std::mutex m;
  bool connectOk = true;
  std::string connectError;
  std::atomic<bool> hangUntilCancel{false};  // SSL: until RequestCancel
  // Not owned: the gate must outlive the call that waits at it. Null means no wait.
  std::atomic<Gate*> connectGate{nullptr};           // Connect waits here before it returns
  std::atomic<bool> connectEntered{false};
  TunnelStatus status = TunnelStatus::kDisconnected;
  std::string lastError;
  Transport transport = Transport::kNone;
  uint64_t rx = 0, tx = 0;
  bool applyOk = true;
  std::string applyError;
  std::atomic<Gate*> applyGate{nullptr};
  // applyInside counts the apply calls now running and applyMaxInside keeps its highest value. A
  // maximum of 1 means the calls ran one after another, 2 means two overlapped.
  std::atomic<int> applyInside{0};
  std::atomic<int> applyMaxInside{0};
  std::vector<ApplyArgs> applies;
  std::atomic<Gate*> disconnectGate{nullptr};
};

// The lock b.m is held for short steps and released while Connect, Disconnect or an apply waits.
// That lets Status answer in the middle of such a call, as the host may ask from another thread.
class FakeSsl : public SslTunnelControl {
 public:
  explicit FakeSsl(FakeWorld* w) : w_(w) {}
  FakeBehaviour b;
  SslConfig lastConfig;
  std::atomic<bool> cancelRequested{false};

  bool Connect(const SslConfig& c, std::string* err) override {
    w_->journal.Add("ssl.Connect");
    {
      // This scope ends before any waiting, so Status reports kConnecting for as long as Connect
      // is held up.
      std::lock_guard<std::mutex> l(b.m);
      lastConfig = c;
      b.status = TunnelStatus::kConnecting;
    }
    // Forgets a cancel left from an earlier attempt. It has to come before connectEntered is set:
    // a test that waits for connectEntered and then cancels is sure that its request is not wiped
    // here.
    cancelRequested = false;
    b.connectEntered = true;
    // This loop has no time limit; RequestCancel is what ends it. The gate and connectOk are not
    // looked at on this path.
    if (b.hangUntilCancel) {
      while (!cancelRequested) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard<std::mutex> l(b.m);
      b.status = TunnelStatus::kDisconnected;
      if (err) *err = "TLS handshake cancelled";
      return false;
    }
    // The result of Wait is ignored, so a gate nobody opens delays Connect by 10 s and then lets
    // it go on. connectOk is read after the gate, so a test can still choose the outcome while
    // Connect waits.
    if (Gate* g = b.connectGate.load()) g->Wait();
    std::lock_guard<std::mutex> l(b.m);
    if (!b.connectOk) {
      b.status = TunnelStatus::kDisconnected;
      if (err) *err = b.connectError;
      return false;
    }
    // Checked at the moment this tunnel comes up. If WireGuard is connected and not yet
    // disconnected, the overlap is recorded, and Connect succeeds all the same.
    if (w_->wgUp) w_->bothUpSeen = true;
    w_->sslUp = true;
    b.status = TunnelStatus::kConnected;
    return true;
  }
  bool Disconnect(std::string*) override {
    w_->journal.Add("ssl.Disconnect");
    // The wait comes before sslUp is cleared, so a tunnel held in Disconnect still counts as up,
    // and a WireGuard connect during that time is recorded as an overlap.
    if (Gate* g = b.disconnectGate.load()) g->Wait();
    std::lock_guard<std::mutex> l(b.m);
    w_->sslUp = false;
    b.status = TunnelStatus::kDisconnected;
    return true;
  }
  void RequestCancel() override { cancelRequested = true; }
  TunnelStatus Status() override {
    std::lock_guard<std::mutex> l(b.m);
    return b.status;
  }
  std::string LastError() override {
    std::lock_guard<std::mutex> l(b.m);
    return b.lastError;
  }
  // The connection ends by itself with `text`, as the real tunnel tells it.
  void Lose(const std::string& text) {
    {
      std::lock_guard<std::mutex> l(b.m);
      b.status = TunnelStatus::kDisconnected;
      b.lastError = text;
    }
    // Called with b.m released: a handler that asks for Status or LastError locks the same mutex,
    // which is not recursive, and would deadlock. sslUp stays set until Disconnect, so a lost
    // tunnel still has to be torn down before the other one comes up.
    ReportLost(text);
  }
  Transport DataTransport() override {
    std::lock_guard<std::mutex> l(b.m);
    return b.transport;
  }
  bool Stats(uint64_t* rx, uint64_t* tx) override {
    std::lock_guard<std::mutex> l(b.m);
    *rx = b.rx;
    *tx = b.tx;
    return true;
  }
  bool ApplyNetworkConfig(const std::vector<std::string>& dns,
                          const std::vector<std::string>& routes, int mtu, bool split,
                          std::string* err) override {
    return Apply("ssl.ApplyNetworkConfig", ApplyArgs{dns, routes, mtu, split}, err);
  }
  bool ApplyDefaultRoute(std::string* err) override {
    // The empty braces give a default ApplyArgs, so `applies` gets an entry for this call too and
    // the journal name tells the two kinds apart.
    return Apply("ssl.ApplyDefaultRoute", {}, err);
  }

 private:
  bool Apply(const std::string& name, ApplyArgs args, std::string* err);
  FakeWorld* w_;
};

// Works like FakeSsl with the same shared behaviour, but has no cancel: hangUntilCancel has no
// effect here, and a connect is held up through connectGate alone.
class FakeWg : public WgTunnelControl {
 public:
  explicit FakeWg(FakeWorld* w) : w_(w) {}
  FakeBehaviour b;
  WgConfig lastConfig;
  std::string pingedAddress;
  bool pingOk = true;
  bool keyOk = true;
  // Non-empty: the adapter ends with this text as soon as Connect has brought it up.
  std::string lostOnConnect;

  bool Connect(const WgConfig& c, std::string* err) override {
    w_->journal.Add("wg.Connect");
    {
      std::lock_guard<std::mutex> l(b.m);
      lastConfig = c;
      b.status = TunnelStatus::kConnecting;
    }
    b.connectEntered = true;
    if (Gate* g = b.connectGate.load()) g->Wait();
    {
      std::lock_guard<std::mutex> l(b.m);
      if (!b.connectOk) {
        b.status = TunnelStatus::kDisconnected;
        if (err) *err = b.connectError;
        return false;
      }
      if (w_->sslUp) w_->bothUpSeen = true;
      w_->wgUp = true;
      b.status = TunnelStatus::kConnected;
    }
    // Runs after the scope above has released b.m, because Lose takes that lock itself. Connect
    // still returns true, so the caller sees a success whose loss was already reported and whose
    // status is kDisconnected.
    if (!lostOnConnect.empty()) Lose(lostOnConnect);
    return true;
  }
  bool Disconnect(std::string*) override {
    w_->journal.Add("wg.Disconnect");
    if (Gate* g = b.disconnectGate.load()) g->Wait();
    std::lock_guard<std::mutex> l(b.m);
    w_->wgUp = false;
    b.status = TunnelStatus::kDisconnected;
    return true;
  }
  TunnelStatus Status() override {
    std::lock_guard<std::mutex> l(b.m);
    return b.status;
  }
  std::string LastError() override {
    std::lock_guard<std::mutex> l(b.m);
    return b.lastError;
  }
  // The connection ends by itself with `text`, as the real tunnel tells it.
  void Lose(const std::string& text) {
    {
      std::lock_guard<std::mutex> l(b.m);
      b.status = TunnelStatus::kDisconnected;
      b.lastError = text;
    }
    ReportLost(text);
  }
  Transport DataTransport() override {
    std::lock_guard<std::mutex> l(b.m);
    // Derived from the status, unlike FakeSsl, which returns b.transport as the test set it.
    // Setting b.transport on this fake changes nothing.
    return b.status == TunnelStatus::kConnected ? Transport::kUdp : Transport::kNone;
  }
  bool Stats(uint64_t* rx, uint64_t* tx) override {
    std::lock_guard<std::mutex> l(b.m);
    *rx = b.rx;
    *tx = b.tx;
    return true;
  }
  bool ApplyNetworkConfig(const std::vector<std::string>& dns,
                          const std::vector<std::string>& routes, int mtu, bool split,
                          std::string* err) override {
    return Apply("wg.ApplyNetworkConfig", ApplyArgs{dns, routes, mtu, split}, err);
  }
  bool ApplyDefaultRoute(std::string* err) override {
    return Apply("wg.ApplyDefaultRoute", {}, err);
  }
  bool PingGateway(const std::string& ip, std::string* err) override {
    w_->journal.Add("wg.PingGateway");
    std::lock_guard<std::mutex> l(b.m);
    // Recorded before the check, so an empty address can be seen by the test as well. An empty
    // address fails whatever pingOk says.
    pingedAddress = ip;
    if (ip.empty()) {
      if (err) *err = "empty address";
      return false;
    }
    // With pingOk false the call fails without touching err, so the caller's text stays as it was.
    return pingOk;
  }
  bool GenerateKeyPair(std::string* priv, std::string* pub, std::string* err) override {
    // On failure the two outputs are left as they were; on success they get fixed strings that a
    // test can compare exactly.
    if (!keyOk) {
      if (err) *err = "BCryptGenRandom failed";
      return false;
    }
    *priv = "cHJpdmF0ZQ==";
    *pub = "cHVibGlj";
    return true;
  }

 private:
  bool Apply(const std::string& name, ApplyArgs args, std::string* err);
  FakeWorld* w_;
};

// The order matters: the call is written to the journal and counted before it waits at the gate,
// so a test can see that it has arrived while it is still held. Its arguments are stored after the
// gate, so `applies` grows when a call is let through.
inline bool FakeApply(FakeWorld* w, FakeBehaviour& b, const std::string& name, ApplyArgs args,
               std::string* err) {
  w->journal.Add(name);
  int inside = ++b.applyInside;
  int seen = b.applyMaxInside.load();
  // Raises the maximum without a lock. A failed exchange loads the current value into seen: with
  // inside 2 and seen 1 it stores 2, but if another thread has stored 3 meanwhile, seen becomes 3
  // and the loop ends.
  while (inside > seen && !b.applyMaxInside.compare_exchange_weak(seen, inside)) {
  }
  if (Gate* g = b.applyGate.load()) g->Wait();
  bool ok;
  {
    std::lock_guard<std::mutex> l(b.m);
    // Stored for a failing call too, so the number of entries is the number of attempts, not of
    // successes.
    b.applies.push_back(std::move(args));
    ok = b.applyOk;
    if (!ok && err) *err = b.applyError;
  }
  --b.applyInside;
  return ok;
}

inline bool FakeSsl::Apply(const std::string& name, ApplyArgs args, std::string* err) {
  return FakeApply(w_, b, name, std::move(args), err);
}
inline bool FakeWg::Apply(const std::string& name, ApplyArgs args, std::string* err) {
  return FakeApply(w_, b, name, std::move(args), err);
}

// Opens and closes the file for each line, so a line is in the file once the call returns, even if
// the process is killed right after, and a test in another process can read it. An empty path
// turns recording off, and a file that cannot be opened is skipped silently.
inline void AppendLine(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  if (std::FILE* f = std::fopen(path.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// Its Connect blocks until cancelled (at most 10 s), like a gateway that never answers.
class RecordingSslTunnel : public SslTunnelControl {
 public:
  explicit RecordingSslTunnel(std::string record) : record_(std::move(record)) {}
  // The line in the record proves that the host really destroyed the tunnel instead of just
  // exiting.
  ~RecordingSslTunnel() override { AppendLine(record_, "ssl deleted"); }
  bool Connect(const SslConfig&, std::string* err) override {
    AppendLine(record_, "ssl connect begin");
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for returns the value of the predicate, so it tells a cancel from a timeout. cancelled_
    // is not reset here, unlike in FakeSsl: a cancel that came before Connect ends it at once.
    const bool cancelled =
        cv_.wait_for(lock, std::chrono::seconds(10), [this] { return cancelled_; });
    AppendLine(record_, cancelled ? "ssl connect cancelled" : "ssl connect timed out");
    // The caller gets the same failure after a timeout; the record is where the two differ.
    if (err) *err = "cancelled";
    return false;
  }
  bool Disconnect(std::string*) override {
    AppendLine(record_, "ssl disconnect");
    return true;
  }
  void RequestCancel() override {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    cv_.notify_all();
  }
  TunnelStatus Status() override { return TunnelStatus::kDisconnected; }
  std::string LastError() override { return {}; }
  Transport DataTransport() override { return Transport::kNone; }
  bool Stats(uint64_t* rx, uint64_t* tx) override {
    *rx = *tx = 0;
    return true;
  }
  bool ApplyNetworkConfig(const std::vector<std::string>&, const std::vector<std::string>&, int,
                          bool, std::string*) override {
    return true;
  }
  bool ApplyDefaultRoute(std::string*) override { return true; }

 private:
  std::string record_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool cancelled_ = false;
};

// Connect fails at once and leaves no line, so the record shows the teardown and the deletion of
// this tunnel.
class RecordingWgTunnel : public WgTunnelControl {
 public:
  explicit RecordingWgTunnel(std::string record) : record_(std::move(record)) {}
  ~RecordingWgTunnel() override { AppendLine(record_, "wg deleted"); }
  bool Connect(const WgConfig&, std::string* err) override {
    if (err) *err = "fake";
    return false;
  }
  bool Disconnect(std::string*) override {
    // The two lines enclose the slow part: a test waits for the first, sends its signal, and the
    // second shows that the teardown was still finished.
    AppendLine(record_, "wg disconnect begin");
    // TBQ_TEST_WG_DISCONNECT_MS: a slow teardown step, for signals that arrive during it.
    if (const char* ms = std::getenv("TBQ_TEST_WG_DISCONNECT_MS")) {
      // atoi gives 0 for text that is not a number, which means no delay.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
    }
    AppendLine(record_, "wg disconnect");
    return true;
  }
  TunnelStatus Status() override { return TunnelStatus::kDisconnected; }
  std::string LastError() override { return {}; }
  Transport DataTransport() override { return Transport::kNone; }
  bool Stats(uint64_t* rx, uint64_t* tx) override {
    *rx = *tx = 0;
    return true;
  }
  bool ApplyNetworkConfig(const std::vector<std::string>&, const std::vector<std::string>&, int,
                          bool, std::string*) override {
    return true;
  }
  bool ApplyDefaultRoute(std::string*) override { return true; }
  bool PingGateway(const std::string&, std::string*) override { return true; }
  bool GenerateKeyPair(std::string*, std::string*, std::string*) override { return false; }

 private:
  std::string record_;
};

// Input is what the test puts into tlsIn, output is collected in `writes`, and the reasons for
// ending in `ended`. Leaving dtls null means that no DTLS channel is active.
class FakeWorkerTunnel : public PacketWorker::Tunnel {
 public:
  bool Running() override { return running; }
  bool Cancelling() override { return cancelling; }
  // What tlsIn holds comes in as one read.
  TlsIo TlsReadSome(std::string* out, std::string*) override {
    // No data is reported as kWouldBlock, not as a closed connection, so the worker goes on
    // waiting.
    if (tlsIn.empty()) return TlsIo::kWouldBlock;
    out->swap(tlsIn);
    // The swap has put the caller's old content into tlsIn. Without the clear it would come back
    // as data at the next read.
    tlsIn.clear();
    return TlsIo::kDone;
  }
  TlsIo TlsWrite(const void* data, size_t len, std::string* err) override {
    return TlsQueue(data, len, err);
  }
  // Each record, sent at once or queued, is one entry of `writes`.
  TlsIo TlsQueue(const void* data, size_t len, std::string* err) override {
    std::lock_guard<std::mutex> lock(mu);
    // Stored before the result is decided, so a record whose write fails with kLost is listed too.
    writes.emplace_back(static_cast<const char*>(data), len);
    if (writeResult == TlsIo::kLost && err) *err = "TLS send closed";
    return writeResult;
  }
  TlsIo TlsFlush(std::string*) override { return TlsIo::kDone; }
  // Nothing stays queued here, in line with TlsFlush being done at once, so the worker sees no
  // backlog to wait for.
  size_t TlsUnsent() override { return 0; }
  bool TlsBuffered() override { return !tlsIn.empty(); }
  std::shared_ptr<DtlsTransport> ActiveDtls() override { return dtls; }
  void LeaveDtls() override {}
  void EndSession(const std::string& reason) override {
    ended.push_back(reason);
    // Makes Running return false from now on. A session ended twice leaves two entries in `ended`.
    running = false;
  }

  std::atomic<bool> running{true};
  bool cancelling = false;
  TlsIo writeResult = TlsIo::kDone;
  std::string tlsIn;
  std::shared_ptr<DtlsTransport> dtls;
  // Guards `writes` alone; a test that reads it while the worker runs must take this lock.
  std::mutex mu;
  std::vector<std::string> writes;
  std::vector<std::string> ended;
};
