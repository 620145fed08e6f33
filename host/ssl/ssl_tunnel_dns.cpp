// How names resolve while the SSL tunnel is up: the split-DNS relay with split routing, the
// tunnel's DNS servers for the whole system with a full tunnel.
#include "host/debug_log.h"
#include "host/dns/split_dns_relay.h"
#include "host/dns/split_dns_system.h"
#include "host/ssl/ssl_tunnel.h"
#include "platform/dns/resolv_conf_text.h"

namespace {

// The orphan clear runs at most once per 2500 ms (the host has one SSL tunnel).
constexpr int64_t kOrphanClearDebounceMs = 2500;

platform::dns::SystemDns& DnsOf(platform::dns::SystemDns* dns) {
  return dns ? *dns : HostSystemDns();
}

}  // namespace

bool SslTunnel::ApplyDns(std::string* err) {
  std::lock_guard<std::recursive_mutex> lock(route_mutex_);
  if (!split_routing_) {
    ClearSplitDns();
    return ApplyDnsGlobal(err);
  }
  if (!split_dns_relay_) {
    SplitDnsRelay::Deps relay = deps_.splitDns;
    if (!relay.systemDns) relay.systemDns = &DnsOf(deps_.dns);
    split_dns_relay_ = std::make_shared<SplitDnsRelay>(std::move(relay));
  }
  std::string why;
  if (!split_dns_relay_->Start(dns_servers_, routes_, kAdapterName, client_address_, &why)) {
    // No address to listen on (another program holds port 53 on all of them): the tunnel goes
    // on and the system's DNS stays as it is, with whatever resolver it has. The relay stays
    // for the next apply to try again.
    DebugLog("ApplyDns split relay failed: " + (why.empty() ? "unknown" : why));
    if (err) *err = why;
  }
  return true;
}

bool SslTunnel::ApplyDnsGlobal(std::string*) {
  SetGlobalDns();
  return true;
}

bool SslTunnel::SetGlobalDns() {
  std::lock_guard<std::recursive_mutex> lock(route_mutex_);
  const std::vector<std::string> servers = platform::dns::Ipv4Literals(dns_servers_);
  if (servers.empty()) return false;
  std::string why;
  if (!DnsOf(deps_.dns).SetAdapterDns(kAdapterName, servers, &why)) {
    DebugLog("ApplyDnsGlobal failed: " + why);
    return false;
  }
  DebugLog("ApplyDnsGlobal set " + servers.front());
  return true;
}

void SslTunnel::ClearSplitDns() {
  std::lock_guard<std::recursive_mutex> lock(route_mutex_);
  if (split_dns_relay_) {
    split_dns_relay_->Stop();
    split_dns_relay_.reset();
    return;
  }
  const int64_t now = NowMs();
  if (last_orphan_clear_ms_ == 0 || now - last_orphan_clear_ms_ >= kOrphanClearDebounceMs) {
    last_orphan_clear_ms_ = now;
    SplitDnsRelay::ClearOrphanDnsRedirect(DnsOf(deps_.dns));
    return;
  }
  DebugLog("SplitDns orphan DNS redirect clear skipped (debounce)");
  // The full tunnel's DNS is given back even then: a disconnect soon after connect must not
  // leave the system asking servers that only the tunnel reaches.
  std::string why;
  if (!DnsOf(deps_.dns).ClearAdapterDns(kAdapterName, &why)) {
    DebugLog("SplitDns adapter DNS clear failed: " + why);
  }
}

bool SslTunnel::UpdateRunningRelayCidrs() {
  std::lock_guard<std::recursive_mutex> lock(route_mutex_);
  if (!split_dns_relay_ || !split_dns_relay_->running()) return false;
  split_dns_relay_->UpdateCidrs(routes_);
  // The relay asks the servers the app applied last, not those of the connect.
  split_dns_relay_->UpdateTunnelDns(dns_servers_);
  return true;
}
