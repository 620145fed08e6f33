// Doubles for the WireGuard tunnel's system: a driver whose adapter is a link of the net
// double, an ICMP echo with a scripted answer and a default-route guard that records.
#pragma once

#include <atomic>

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <vector>

#include "host/wireguard/wg_tunnel.h"
#include "platform/testing/fake_system_dns.h"
#include "platform/testing/fake_net.h"
#include "platform/net/icmp_echo.h"
#include "platform/wireguard/driver.h"

// The driver and the adapters it hands out point at this one struct, so a test can script a
// refusal beforehand and still read the counts once an adapter is destroyed. In the fail_ fields
// zero means success and any other value is the errno passed to MakeSysError.
struct FakeWgState {
  int loads = 0, opens = 0, creates = 0, closes = 0;  // creates: successful ones
  int fail_load = 0, fail_create = 0, fail_set = 0, fail_state = 0, fail_get = 0;
  bool open_existing = false;  // an adapter left by an earlier run
  bool up = false;
  // Both sides go through std::atomic_ref, because the watch may read while a test writes. A
  // std::atomic member would delete the struct's assignment, which the tests use to reset it.
  bool exited = false;  // the adapter's process ended by itself; read by the tunnel's watch
  std::vector<platform::wireguard::InterfaceConfig> configs;  // every SetConfiguration
  platform::wireguard::InterfaceStats stats;
  uint32_t if_index = 0;
};

class FakeWgAdapter : public platform::wireguard::Adapter {
 public:
  // Adding the link here makes the adapter visible to route and address calls at once. The index
  // also goes into the state and is not cleared on destruction, so if_index names the latest
  // adapter even after it closed.
  FakeWgAdapter(FakeWgState* s, platform::net::FakeNet* net) : s_(s), net_(net) {
    index_ = net_->AddLink(WgTunnel::kAdapterName);
    s_->if_index = index_;
  }
  ~FakeWgAdapter() override {
    ++s_->closes;
    s_->up = false;
    net_->RemoveLink(index_);  // the interface goes with its adapter
  }
  // The LUID is the link index, so what the guard records can be compared directly with if_index.
  uint64_t GetAdapterLuid() override { return index_; }
  void SetAdapterLogging(bool) override {}
  platform::SysError SetAdapterState(bool up) override {
    // Only bringing the adapter up can be refused; taking it down succeeds even with fail_state
    // set.
    if (up && s_->fail_state) return platform::MakeSysError(s_->fail_state);
    s_->up = up;
    return {};
  }
  platform::SysError GetConfiguration(platform::wireguard::InterfaceStats* stats) override {
    if (s_->fail_get) return platform::MakeSysError(s_->fail_get);
    *stats = s_->stats;
    return {};
  }
  platform::SysError SetConfiguration(const platform::wireguard::InterfaceConfig& c) override {
    // A refused configuration is not recorded, so configs.back() is the last accepted one.
    if (s_->fail_set) return platform::MakeSysError(s_->fail_set);
    s_->configs.push_back(c);
    return {};
  }
  bool Exited() override { return std::atomic_ref<bool>(s_->exited).load(); }

 private:
  FakeWgState* s_;
  platform::net::FakeNet* net_;
  uint32_t index_;
};

class FakeWgDriver : public platform::wireguard::Driver {
 public:
  FakeWgDriver(FakeWgState* s, platform::net::FakeNet* net) : s_(s), net_(net) {}
  bool Load(platform::SysError* e) override {
    // Counted before the outcome is known, so loads includes failed attempts.
    ++s_->loads;
    if (s_->fail_load) *e = platform::MakeSysError(s_->fail_load);
    return !s_->fail_load;
  }
  std::unique_ptr<platform::wireguard::Adapter> OpenAdapter(const std::string&,
                                                            platform::SysError* e) override {
    // Counts attempts, unlike creates. Without open_existing the answer is ENOENT, as if no such
    // adapter existed.
    ++s_->opens;
    if (!s_->open_existing) {
      *e = platform::MakeSysError(ENOENT);
      return nullptr;
    }
    return std::make_unique<FakeWgAdapter>(s_, net_);
  }
  std::unique_ptr<platform::wireguard::Adapter> CreateAdapter(const std::string&,
                                                              const std::string&,
                                                              platform::SysError* e) override {
    if (s_->fail_create) {
      *e = platform::MakeSysError(s_->fail_create);
      return nullptr;
    }
    ++s_->creates;
    return std::make_unique<FakeWgAdapter>(s_, net_);
  }

 private:
  FakeWgState* s_;
  platform::net::FakeNet* net_;
};

class FakeIcmpEcho : public platform::net::IcmpEcho {
 public:
  platform::net::EchoResult Echo(in_addr target, int timeout_ms, platform::SysError* e) override {
    targets.push_back(target.s_addr);
    timeout = timeout_ms;
    // The error is written only when the answer is not a reply, and in the socket domain, which
    // decides the code that FormatSysError prints.
    if (result != platform::net::EchoResult::kReply) *e = platform::MakeSysError(error, platform::ErrorDomain::kSocket);
    return result;
  }
  platform::net::EchoResult result = platform::net::EchoResult::kReply;
  int error = ETIMEDOUT;
  std::vector<uint32_t> targets;
  int timeout = 0;
};

class FakeGuard : public RouteGuard {
 public:
  bool EnsureSnapshot(uint64_t tunnel_luid, PhysicalDefaultSnapshot* snapshot,
                      std::string* err) override {
    // The call and its LUID are recorded before the refusal is decided, so refused calls count as
    // well, and a refusal leaves the snapshot untouched.
    ++ensures;
    excluded.push_back(tunnel_luid);
    if (refuse) {
      if (err) *err = "no physical default gateway; refusing VPN 0.0.0.0/0 (would blackhole)";
      return false;
    }
    snapshot->valid = true;
    snapshot->gateway = 1;
    return true;
  }
  void RestoreAndForget(PhysicalDefaultSnapshot* snapshot) override {
    // A null snapshot still counts as a restore; otherwise it is reset to its default state.
    ++restores;
    if (snapshot) *snapshot = PhysicalDefaultSnapshot{};
  }
  bool refuse = false;
  int ensures = 0, restores = 0;
  std::vector<uint64_t> excluded;
};
