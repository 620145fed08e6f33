// WgTunnel: state, connect, disconnect, counters, keys and ping.
#include "host/wireguard/wg_tunnel.h"

#include <arpa/inet.h>

#include <atomic>

#include "host/debug_log.h"
#include "host/wireguard/wg_error_text.h"
#include "host/wireguard/wg_route_text.h"
#include "platform/crypto/x25519.h"
#include "platform/net/icmp_echo.h"
#include "platform/wireguard/driver.h"
#include "platform/crypto/wipe.h"

namespace {

// Each new handshake time is logged once per process, across reconnects.
std::atomic<uint64_t> g_last_logged_handshake{0};

// inet_pton accepts nothing but four dotted decimal parts, so a host name or a text with "/32"
// gives false. Connect asks this of the configured server and again of the resolver's answer.
bool IsIpv4Literal(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

}  // namespace

WgTunnel::WgTunnel() : WgTunnel(Deps::Linux()) {}

// deps_ is declared before route_book_ and so is built first; the route book must read deps_,
// because the parameter has been moved from by then.
WgTunnel::WgTunnel(Deps deps)
    : deps_(std::move(deps)),
      route_book_(RouteBook::Deps{deps_.routes, deps_.guard, deps_.gatewayRoute},
                  RouteBook::GatewayPath::kNoneWhenTunnelled) {}

// Destroying a connected tunnel still takes its routes off and closes its adapter.
WgTunnel::~WgTunnel() {
  std::string ignored;
  Disconnect(&ignored);
}

TunnelStatus WgTunnel::Status() {
  std::lock_guard<std::mutex> l(state_mutex_);
  return status_;
}

Transport WgTunnel::DataTransport() {
  return Status() == TunnelStatus::kConnected ? Transport::kUdp : Transport::kNone;
}

std::string WgTunnel::LastError() {
  std::lock_guard<std::mutex> l(state_mutex_);
  return last_error_;
}

// Takes state_mutex_, which is not recursive, so a caller must not hold it. The caller's own
// string is written after the lock is released.
void WgTunnel::SetError(const std::string& message, std::string* err) {
  {
    std::lock_guard<std::mutex> l(state_mutex_);
    last_error_ = message;
  }
  if (err) *err = message;
}

void WgTunnel::SetLastErrorText(const std::string& message) {
  std::lock_guard<std::mutex> l(state_mutex_);
  last_error_ = message;
}

void WgTunnel::SetStatus(TunnelStatus status) {
  std::lock_guard<std::mutex> l(state_mutex_);
  status_ = status;
}

bool WgTunnel::AdapterUp() {
  std::lock_guard<std::mutex> l(state_mutex_);
  return adapter_ && up_;
}

// op_mutex_ is held for the whole connect, so a disconnect or a network update waits for it.
// state_mutex_ is taken for single steps, which lets Status report kConnecting meanwhile. The
// config is checked and stored first; then come the adapter, its address and MTU, the peer, the up
// state, the routes and DNS.
bool WgTunnel::Connect(const WgConfig& config, std::string* err) {
  std::lock_guard<std::mutex> op(op_mutex_);
  StopWatch();
  {
    std::lock_guard<std::mutex> l(state_mutex_);
    status_ = TunnelStatus::kConnecting;
    last_error_.clear();
  }
  // A connect that fails takes down whatever an earlier connect left up, so "disconnected"
  // is never reported while the old tunnel still carries traffic.
  auto fail = [&](const std::string& message) {
    // An empty message means the failed step has already stored its own text through SetError;
    // storing again would erase it.
    if (!message.empty()) SetError(message, err);
    if (adapter_ || !route_book_.Entries().empty()) TeardownLocked();
    ForgetConnectionLocked();
    SetStatus(TunnelStatus::kDisconnected);
    return false;
  };

  if (config.protocol == "ssl") {
    return fail("WireGuard 隧道未实现 SSL/CSTP 隧道，请改用 WireGuard 协议");
  }
  if (!config.protocol.empty() && config.protocol != "wireguard") {
    return fail("unsupported protocol: " + config.protocol);
  }
  if (config.server.empty() || config.serverPublicKey.empty() || config.clientPrivateKey.empty()) {
    return fail("WireGuard 缺少 server / serverPublicKey / clientPrivateKey");
  }
  std::string address = config.clientIpAddress.empty() ? "10.0.0.2/32" : config.clientIpAddress;
  if (address.find('/') == std::string::npos) address += "/32";

  std::string key_error;
  // The keys are decoded straight into the members. If the second one is bad, fail wipes the first
  // through ForgetConnectionLocked.
  if (!DecodeKeyBase64(config.clientPrivateKey, &private_key_, &key_error) ||
      !DecodeKeyBase64(config.serverPublicKey, &peer_public_key_, &key_error)) {
    return fail(key_error);
  }
  keys_set_ = true;
  endpoint_ = config.server;
  port_ = config.port > 0 ? uint32_t(config.port) : 51820;
  if (!IsIpv4Literal(endpoint_)) {
    std::string resolved;
    if (!deps_.resolve || !deps_.resolve(endpoint_, &resolved) || !IsIpv4Literal(resolved)) {
      return fail("DNS resolve failed: " + config.server);
    }
    endpoint_ = resolved;
  }
  mtu_ = config.mtu > 0 ? config.mtu : 1380;
  dns_servers_ = config.dnsServers;
  routes_ = config.routes;

  // A host name has been resolved by now, before the old tunnel's routes and DNS go.
  // TeardownLocked leaves the keys, endpoint and lists alone, so the values just stored survive;
  // ForgetConnectionLocked would lose them here.
  if (adapter_) TeardownLocked();
  if (!EnsureAdapter(err)) return fail("");
  if (!ConfigureInterface(address, mtu_, err)) return fail("");
  AddHostRouteForEndpoint();

  std::vector<std::string> allowed = BuildAllowedIps(config.routes, true, false);
  AppendDnsAllowedIps(config.dnsServers, &allowed);
  if (!PushConfiguration(allowed, err)) return fail("");

  platform::SysError e = adapter_->SetAdapterState(true);
  if (!e.ok()) return fail("Adapter::SetAdapterState(UP) failed [" + FormatSysError(e) + "]");
  {
    std::lock_guard<std::mutex> l(state_mutex_);
    up_ = true;
  }
  // A route that cannot be made would leave traffic outside the tunnel that the user
  // believes inside it: that is a failed connect, not a connected one.
  if (!ApplyOsRoutes(config.routes, false, err)) return fail("");
  ApplyDnsGlobal(config.dnsServers, nullptr);

  {
    std::lock_guard<std::mutex> l(state_mutex_);
    status_ = TunnelStatus::kConnected;
    // Also drops a warning that AddHostRouteForEndpoint may have stored on the way, so a connected
    // tunnel starts without an error.
    last_error_.clear();
  }
  StartWatch();
  if (err) err->clear();
  return true;
}

bool WgTunnel::Disconnect(std::string* err) {
  DebugLog("WgTunnel Disconnect begin");
  {
    std::lock_guard<std::mutex> op(op_mutex_);
    StopWatch();
    SetStatus(TunnelStatus::kDisconnecting);
    TeardownLocked();
    ForgetConnectionLocked();
    std::lock_guard<std::mutex> l(state_mutex_);
    status_ = TunnelStatus::kDisconnected;
    last_error_.clear();
  }
  if (err) err->clear();
  DebugLog("WgTunnel Disconnect done");
  return true;
}

// Routes must go first: their removal needs luid_, which CloseAdapter sets to zero. Without an
// adapter the middle step is skipped, so this also serves a tunnel that never came up.
void WgTunnel::TeardownLocked() {
  RemoveAllRoutesLocked();
  {
    std::lock_guard<std::mutex> l(state_mutex_);
    if (adapter_ && up_) {
      adapter_->SetAdapterState(false);
      up_ = false;
    }
  }
  CloseAdapter();
}

void WgTunnel::ForgetConnectionLocked() {
  keys_set_ = false;
  platform::crypto::WipeSecret(private_key_);
  platform::crypto::WipeSecret(peer_public_key_);
  routes_.clear();
  dns_servers_.clear();
  endpoint_.clear();
}

bool WgTunnel::Stats(uint64_t* rx, uint64_t* tx) {
  std::string ignored;
  return Stats(rx, tx, &ignored);
}

bool WgTunnel::Stats(uint64_t* rx, uint64_t* tx, std::string* err) {
  if (rx) *rx = 0;
  if (tx) *tx = 0;
  platform::wireguard::InterfaceStats stats;
  platform::SysError e;
  {
    // The lock is held across the query so that CloseAdapter cannot take the adapter away in the
    // middle. It ends before SetError, which locks the same mutex. Having no adapter is not an
    // error: the counters stay at zero.
    std::lock_guard<std::mutex> l(state_mutex_);
    if (!adapter_) return true;
    e = adapter_->GetConfiguration(&stats);
  }
  if (!e.ok()) {
    SetError(FormatSysError(e), err);
    return false;
  }
  if (stats.peers.empty()) return true;
  const auto& peer = stats.peers.front();
  if (rx) *rx = peer.rx_bytes;
  if (tx) *tx = peer.tx_bytes;
  uint64_t seen = g_last_logged_handshake.load();
  // When several callers see the same new handshake time, the exchange succeeds for one of them,
  // and that one logs it.
  if (peer.last_handshake_ns != 0 && peer.last_handshake_ns != seen &&
      g_last_logged_handshake.compare_exchange_strong(seen, peer.last_handshake_ns)) {
    DebugLog("Wg handshake ok rx=" + std::to_string(peer.rx_bytes) +
             " tx=" + std::to_string(peer.tx_bytes));
  }
  return true;
}

bool WgTunnel::GenerateKeyPair(std::string* privateKey, std::string* publicKey,
                               std::string* err) {
  WgKey priv{}, pub{};
  if (!platform::crypto::X25519GenerateKeyPair(&priv, &pub)) {
    SetError("Curve25519 密钥生成失败", err);
    return false;
  }
  std::string priv_text, pub_text;
  // The output strings are assigned after both encodings have succeeded, so a failed call leaves
  // them as they were.
  bool ok = EncodeKeyBase64(priv, &priv_text) && EncodeKeyBase64(pub, &pub_text);
  platform::crypto::WipeSecret(priv);
  if (!ok) {
    platform::crypto::WipeSecret(priv_text);
    SetError("base64 encode failed", err);
    return false;
  }
  *privateKey = std::move(priv_text);
  *publicKey = std::move(pub_text);
  return true;
}

// Runs without op_mutex_, so a ping does not wait for a connect in progress. An empty address is
// reported through err alone and leaves LastError unchanged.
bool WgTunnel::PingGateway(const std::string& gatewayIp, std::string* err) {
  if (gatewayIp.empty()) {
    if (err) *err = "empty gateway";
    return false;
  }
  in_addr target{};
  if (inet_pton(AF_INET, gatewayIp.c_str(), &target) != 1) {
    SetError("invalid gateway IP", err);
    return false;
  }
  platform::SysError e;
  switch (deps_.icmp->Echo(target, 1500, &e)) {
    case platform::net::EchoResult::kReply:
      return true;
    case platform::net::EchoResult::kNoSocket:
      SetError("ICMP socket failed [" + FormatSysError(e) + "]", err);
      return false;
    case platform::net::EchoResult::kNoReply:
      break;
  }
  SetError("ping timeout/failed [" + FormatSysError(e) + "]", err);
  return false;
}
