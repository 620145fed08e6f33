// Tunnel DNS: placeholder that only logs until the split-DNS relay and system DNS land.
#include "host/ssl/debug_log_shim.h"
#include "host/ssl/ssl_tunnel.h"

bool SslTunnel::ApplyDns(std::string* err) {
  std::lock_guard<std::recursive_mutex> lock(route_mutex_);
  if (!split_routing_) {
    ClearSplitDns();
    return ApplyDnsGlobal(err);
  }
  DebugLog("ApplyDns split relay not available (placeholder)");
  return true;
}

bool SslTunnel::ApplyDnsGlobal(std::string*) {
  std::lock_guard<std::recursive_mutex> lock(route_mutex_);
  DebugLog("ApplyDnsGlobal not available (placeholder)");
  return true;
}

void SslTunnel::ClearSplitDns() {
  std::lock_guard<std::recursive_mutex> lock(route_mutex_);
  split_dns_relay_.reset();
  DebugLog("SplitDns clear (placeholder)");
}

bool SslTunnel::UpdateRunningRelayCidrs() { return false; }
