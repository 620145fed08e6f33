// The tunnel's adapter "DravikSSL": open or create it, start its session, give it the client
// address, and tear it down again.
#include <chrono>
#include <thread>

#include "host/debug_log.h"
#include "host/ssl/ssl_format.h"
#include "host/ssl/ssl_tunnel.h"
#include "platform/net/addresses.h"
#include "platform/net/ipv4.h"
#include "platform/net/routes.h"

namespace {

constexpr uint32_t kRingCapacity = 0x400000;
constexpr int kAttempts = 10;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

bool SslTunnel::OpenTunDevice(std::string* err) {
  // The flag is set only after a successful load, so a failed one is tried again on the next call.
  if (tun_opened_) return true;
  if (!deps_.tun || !deps_.tun->Load()) {
    SetError(err, "unable to open /dev/net/tun");
    return false;
  }
  tun_opened_ = true;
  return true;
}

// Tries up to ten times for an adapter with a running session, publishes both, then adds the
// client address. If only the address fails, the handles stay in the members, where CleanupTun
// finds them.
bool SslTunnel::SetupTun(std::string* err) {
  if (!OpenTunDevice(err)) return false;
  platform::tun::Driver& tun = *deps_.tun;
  int mtu;
  {
    // Copied under the lock because ApplyNetworkConfig may change it; the lock is not held through
    // the retries, whose sleeps can add up to 3 seconds.
    std::lock_guard<std::recursive_mutex> lock(route_mutex_);
    mtu = mtu_;
  }
  platform::tun::Adapter* adapter = nullptr;
  platform::tun::Session* session = nullptr;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    adapter = tun.OpenAdapter(kAdapterName);
    if (!adapter) adapter = tun.CreateAdapter(kAdapterName, kTunnelType);
    if (!adapter) {
      DebugLog("TunCreateAdapter failed attempt=" + std::to_string(attempt));
      SleepMs(250);
      continue;
    }
    session = tun.StartSession(adapter, kRingCapacity, mtu);
    if (session) break;
    DebugLog("TunStartSession failed attempt=" + std::to_string(attempt) +
             " \xE2\x80\x94 releasing adapter and retrying");
    // Closed and nulled so that the next attempt opens afresh and no adapter is still held when
    // the loop gives up.
    tun.CloseAdapter(adapter);
    adapter = nullptr;
    SleepMs(300);
  }
  if (!session) {
    SetError(err, "TunCreateAdapter failed");
    return false;
  }
  const uint64_t luid = tun.GetAdapterLuid(adapter);
  std::string clientAddress;
  {
    // An apply thread reads these for its routes meanwhile (a reconnect while the app applies).
    std::lock_guard<std::recursive_mutex> lock(route_mutex_);
    // Lock order is route_mutex_ before state_mutex_, the same as around CleanupTun.
    std::lock_guard<std::mutex> state(state_mutex_);
    adapter_ = adapter;
    adapter_luid_ = luid;
    session_ = session;
    clientAddress = client_address_;
  }

  platform::net::Address a;
  a.if_index = platform::net::IndexFromLuid(luid);
  // Zero marks an address that did not parse; it becomes EINVAL below instead of reaching the
  // system.
  if (!platform::net::ParseIpv4(clientAddress, &a.address)) a.address = 0;
  a.prefix = static_cast<uint8_t>(prefix_len_ > 32 ? 32 : prefix_len_);
  platform::SysError e = a.address ? deps_.addresses->Add(a)
                                   : platform::MakeSysError(EINVAL);
  // An address that is already present counts as success.
  if (e.ok() || e.win == platform::kErrorObjectAlreadyExists) return true;
  SetError(err, "address add failed " + FormatHex32(e.win));
  return false;
}

void SslTunnel::CleanupTun() {
  // The caller holds route_mutex_; the state lock keeps the disconnect's idle check exact.
  platform::tun::Session* session;
  platform::tun::Adapter* adapter;
  {
    std::lock_guard<std::mutex> state(state_mutex_);
    session = session_;
    adapter = adapter_;
    // The members are cleared under the lock before the handles are closed, so a reader holding it
    // cannot pick up a closed one.
    session_ = nullptr;
    adapter_ = nullptr;
  }
  if (session) deps_.tun->EndSession(session);
  if (adapter) deps_.tun->CloseAdapter(adapter);
  // With a zero LUID, ApplyDefaultRoute refuses to add a default route.
  adapter_luid_ = 0;
  route_book_.ReleaseGuard();
  SleepMs(deps_.cleanupSettleMs);
  DebugLog("CleanupTun settled");
}
