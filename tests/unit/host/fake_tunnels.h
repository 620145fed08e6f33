// Controllable stand-ins for both tunnels: each connect can succeed, fail, hang until cancelled
// or wait at a gate the test opens; every call is written to one shared journal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/tunnel_interfaces.h"

class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(m_);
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

class Journal {
 public:
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(m_);
    events_.push_back(e);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(m_);
    return events_;
  }
  size_t Count(const std::string& e) {
    std::lock_guard<std::mutex> lock(m_);
    size_t n = 0;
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
  std::atomic<bool> sslUp{false};
  std::atomic<bool> wgUp{false};
  std::atomic<bool> bothUpSeen{false};
};

struct ApplyArgs {
  std::vector<std::string> dns;
  std::vector<std::string> routes;
  int mtu = 0;
  bool split = false;
};

// Behaviour shared by both fakes. Fields are set by the test before the call they steer.
struct FakeBehaviour {
  std::mutex m;
  bool connectOk = true;
  std::string connectError;
  std::atomic<bool> hangUntilCancel{false};  // SSL: until RequestCancel
  std::atomic<Gate*> connectGate{nullptr};           // Connect waits here before it returns
  std::atomic<bool> connectEntered{false};
  std::string status = "disconnected";
  std::string lastError;
  std::string transport;
  uint64_t rx = 0, tx = 0;
  bool applyOk = true;
  std::string applyError;
  std::atomic<Gate*> applyGate{nullptr};
  std::atomic<int> applyInside{0};
  std::atomic<int> applyMaxInside{0};
  std::vector<ApplyArgs> applies;
  std::atomic<Gate*> disconnectGate{nullptr};
};

class FakeSsl : public SslTunnelControl {
 public:
  explicit FakeSsl(FakeWorld* w) : w_(w) {}
  FakeBehaviour b;
  SslConfig lastConfig;
  std::atomic<bool> cancelRequested{false};

  bool Connect(const SslConfig& c, std::string* err) override {
    w_->journal.Add("ssl.Connect");
    {
      std::lock_guard<std::mutex> l(b.m);
      lastConfig = c;
      b.status = "connecting";
    }
    cancelRequested = false;
    b.connectEntered = true;
    if (b.hangUntilCancel) {
      while (!cancelRequested) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard<std::mutex> l(b.m);
      b.status = "disconnected";
      if (err) *err = "TLS handshake cancelled";
      return false;
    }
    if (Gate* g = b.connectGate.load()) g->Wait();
    std::lock_guard<std::mutex> l(b.m);
    if (!b.connectOk) {
      b.status = "disconnected";
      if (err) *err = b.connectError;
      return false;
    }
    if (w_->wgUp) w_->bothUpSeen = true;
    w_->sslUp = true;
    b.status = "connected";
    return true;
  }
  bool Disconnect(std::string*) override {
    w_->journal.Add("ssl.Disconnect");
    if (Gate* g = b.disconnectGate.load()) g->Wait();
    std::lock_guard<std::mutex> l(b.m);
    w_->sslUp = false;
    b.status = "disconnected";
    return true;
  }
  void RequestCancel() override { cancelRequested = true; }
  std::string Status() override {
    std::lock_guard<std::mutex> l(b.m);
    return b.status;
  }
  std::string LastError() override {
    std::lock_guard<std::mutex> l(b.m);
    return b.lastError;
  }
  std::string DataTransport() override {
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
    return Apply("ssl.ApplyDefaultRoute", {}, err);
  }

 private:
  bool Apply(const std::string& name, ApplyArgs args, std::string* err);
  FakeWorld* w_;
};

class FakeWg : public WgTunnelControl {
 public:
  explicit FakeWg(FakeWorld* w) : w_(w) {}
  FakeBehaviour b;
  WgConfig lastConfig;
  std::string pingedAddress;
  bool pingOk = true;
  bool keyOk = true;

  bool Connect(const WgConfig& c, std::string* err) override {
    w_->journal.Add("wg.Connect");
    {
      std::lock_guard<std::mutex> l(b.m);
      lastConfig = c;
      b.status = "connecting";
    }
    b.connectEntered = true;
    if (Gate* g = b.connectGate.load()) g->Wait();
    std::lock_guard<std::mutex> l(b.m);
    if (!b.connectOk) {
      b.status = "disconnected";
      if (err) *err = b.connectError;
      return false;
    }
    if (w_->sslUp) w_->bothUpSeen = true;
    w_->wgUp = true;
    b.status = "connected";
    return true;
  }
  bool Disconnect(std::string*) override {
    w_->journal.Add("wg.Disconnect");
    if (Gate* g = b.disconnectGate.load()) g->Wait();
    std::lock_guard<std::mutex> l(b.m);
    w_->wgUp = false;
    b.status = "disconnected";
    return true;
  }
  std::string Status() override {
    std::lock_guard<std::mutex> l(b.m);
    return b.status;
  }
  std::string LastError() override {
    std::lock_guard<std::mutex> l(b.m);
    return b.lastError;
  }
  bool Stats(uint64_t* rx, uint64_t* tx, std::string*) override {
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
    pingedAddress = ip;
    if (ip.empty()) {
      if (err) *err = "empty address";
      return false;
    }
    return pingOk;
  }
  bool GenerateKeyPair(std::string* priv, std::string* pub, std::string* err) override {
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

inline bool FakeApply(FakeWorld* w, FakeBehaviour& b, const std::string& name, ApplyArgs args,
               std::string* err) {
  w->journal.Add(name);
  int inside = ++b.applyInside;
  int seen = b.applyMaxInside.load();
  while (inside > seen && !b.applyMaxInside.compare_exchange_weak(seen, inside)) {
  }
  if (Gate* g = b.applyGate.load()) g->Wait();
  bool ok;
  {
    std::lock_guard<std::mutex> l(b.m);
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
