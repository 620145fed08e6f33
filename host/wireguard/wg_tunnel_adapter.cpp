// WgTunnel: the WireGuard driver, the adapter and its configuration.
#include <arpa/inet.h>

#include <algorithm>

#include "host/debug_log.h"
#include "host/wireguard/wg_error_text.h"
#include "host/wireguard/wg_route_text.h"
#include "host/wireguard/wg_tunnel.h"
#include "platform/dns/system_dns.h"
#include "platform/wireguard/driver.h"
#include "platform/wireguard/kernel_probe.h"
#include "platform/crypto/wipe.h"

// loaded_ is set after a successful load, so a failed one is tried again at the next connect.
// Whether the kernel has WireGuard is just logged and does not change which driver is used.
bool WgTunnel::LoadWireGuard(std::string* err) {
  if (loaded_) return true;
  platform::SysError e;
  if (!deps_.driver->Load(&e)) {
    SetError("无法加载 wireguard-go（WireGuard 用户态实现），请确认安装包完整 [" +
                 FormatSysError(e) + "]",
             err);
    return false;
  }
  loaded_ = true;
  DebugLog(std::string("Wg driver wireguard-go (kernel WireGuard ") +
           (platform::wireguard::KernelWireGuardAvailable() ? "present, not used)" : "absent)"));
  return true;
}

// The adapter is prepared in a local pointer and published together with its luid under
// state_mutex_, so Stats and AdapterUp see either no adapter or a complete one. It is not up yet:
// Connect does that after the peer is configured.
bool WgTunnel::EnsureAdapter(std::string* err) {
  if (adapter_) return true;
  if (!LoadWireGuard(err)) return false;
  platform::SysError e;
  // Opening first takes over an adapter that an earlier run left behind.
  std::unique_ptr<platform::wireguard::Adapter> adapter = deps_.driver->OpenAdapter(kAdapterName, &e);
  if (!adapter) adapter = deps_.driver->CreateAdapter(kAdapterName, "Dravik", &e);
  if (!adapter) {
    SetError("创建 WireGuard 适配器失败（需管理员权限） [" + FormatSysError(e) + "]", err);
    return false;
  }
  adapter->SetAdapterLogging(true);
  uint64_t luid = adapter->GetAdapterLuid();
  std::lock_guard<std::mutex> l(state_mutex_);
  luid_ = luid;
  adapter_ = std::move(adapter);
  return true;
}

// Moves the adapter out under the lock and destroys the local copy afterwards. The route guard is
// released even when there was no adapter to close.
void WgTunnel::CloseAdapter() {
  std::unique_ptr<platform::wireguard::Adapter> closing;
  {
    std::lock_guard<std::mutex> l(state_mutex_);
    closing = std::move(adapter_);
    up_ = false;
    luid_ = 0;
  }
  if (closing) {
    // Ending the process can take a moment: done outside the state lock, after the handle is
    // out of reach of Stats.
    closing.reset();
    // The adapter's DNS servers go with it; left behind they would break name resolution.
    std::string dns_error;
    if (deps_.dns && !deps_.dns->ClearAdapterDns(kAdapterName, &dns_error)) {
      DebugLog("Wg ClearAdapterDns failed: " + dns_error);
    }
  }
  route_book_.ReleaseGuard();
}

// Sends the complete configuration, not a change to it: the peer and its allowed IPs replace what
// the adapter had. The caller therefore has to pass the whole list, DNS entries included.
bool WgTunnel::PushConfiguration(const std::vector<std::string>& allowed_ips, std::string* err) {
  if (!adapter_ || !keys_set_) {
    SetError("tunnel not ready", err);
    return false;
  }
  platform::wireguard::InterfaceConfig config;
  config.private_key.emplace();
  // From here on config holds a second copy of the private key, so every way out below wipes it,
  // the early returns as well.
  std::copy(private_key_.begin(), private_key_.end(), config.private_key->begin());
  config.replace_peers = true;
  platform::wireguard::PeerConfig peer;
  std::copy(peer_public_key_.begin(), peer_public_key_.end(), peer.public_key.begin());
  peer.persistent_keepalive = 25;
  sockaddr_in endpoint{};
  endpoint.sin_family = AF_INET;
  endpoint.sin_port = htons(uint16_t(port_ & 0xffff));
  // endpoint_ has to be a dotted address at this point; Connect has already replaced a host name
  // with its resolved address.
  if (inet_pton(AF_INET, endpoint_.c_str(), &endpoint.sin_addr) != 1) {
    platform::crypto::WipeSecret(*config.private_key);
    SetError("invalid endpoint IP: " + endpoint_, err);
    return false;
  }
  peer.endpoint = endpoint;
  peer.replace_allowed_ips = true;
  for (const std::string& text : allowed_ips) {
    platform::wireguard::AllowedIp a;
    std::string parse_error;
    // One unreadable entry fails the whole push before anything reaches the adapter.
    if (!ParseIpv4Network(text, &a.address, &a.cidr, &parse_error)) {
      platform::crypto::WipeSecret(*config.private_key);
      SetError(parse_error, err);
      return false;
    }
    // Entries that name the same network are one allowed IP.
    const bool listed = std::any_of(peer.allowed_ips.begin(), peer.allowed_ips.end(),
                                    [&](const platform::wireguard::AllowedIp& b) {
                                      return b.address.s_addr == a.address.s_addr &&
                                             b.cidr == a.cidr;
                                    });
    if (!listed) peer.allowed_ips.push_back(a);
  }
  config.peers.push_back(std::move(peer));
  platform::SysError e = adapter_->SetConfiguration(config);
  // The key copy is wiped before the result is looked at, so success and failure are both covered.
  platform::crypto::WipeSecret(*config.private_key);
  if (!e.ok()) {
    SetError("Adapter::SetConfiguration failed [" + FormatSysError(e) + "]", err);
    return false;
  }
  return true;
}
