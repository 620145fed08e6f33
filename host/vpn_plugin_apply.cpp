// applyNetworkConfig, applyDefaultRoute and pingGateway: one detached thread per call.
#include <exception>
#include <system_error>

#include "host/debug_log.h"
#include "host/vpn_plugin.h"

using toolkit::EncodableValue;

bool VpnPlugin::StartDetached(std::function<void()> body) {
  {
    std::lock_guard<std::mutex> lock(detached_mutex_);
    ++detached_running_;
  }
  auto finished = [this] {
    // Notified under the lock so the destructor cannot return while this thread still uses it.
    std::lock_guard<std::mutex> lock(detached_mutex_);
    --detached_running_;
    detached_done_.notify_all();
  };
  try {
    std::thread([body = std::move(body), finished] {
      body();
      finished();
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    DebugLog(std::string("VpnPlugin worker thread failed: ") + e.what());
    finished();
    return false;
  }
}

namespace {

// The steps both apply workers share: run the tunnel call, log, reply once.
template <typename Call, typename Record>
void RunApply(const char* name, const char* errorCode, const VpnPlugin::Reply& reply,
              Call&& call, Record&& recordError) {
  const std::string n = name;
  bool ok = false;
  std::string err;
  try {
    ok = call(&err);
  } catch (const std::exception& e) {
    ok = false;
    err = n + " exception: " + e.what();
    DebugLog(err);
  } catch (...) {
    ok = false;
    err = n + " unknown exception";
    DebugLog(err);
  }
  DebugLog(n + " thread end ok=" + (ok ? "1" : "0"));
  try {
    if (ok) {
      DebugLog(n + " before Success()");
      reply->Success(EncodableValue(true));
      DebugLog(n + " Success() returned");
    } else {
      recordError(err);
      DebugLog(n + " before Error()");
      reply->Error(errorCode, err);
      DebugLog(n + " Error() returned");
    }
  } catch (const std::exception& e) {
    DebugLog(n + " complete exception: " + e.what());
  } catch (...) {
    DebugLog(n + " complete unknown exception");
  }
}

}  // namespace

void VpnPlugin::ApplyNetworkConfigWorker(Reply reply, std::vector<std::string> dnsServers,
                                         std::vector<std::string> routes, int mtu,
                                         bool splitRouting) {
  if (!WaitForStartupRepair([this] { return stop_.load(); })) {
    reply->Error("CONFIG_FAILED", "cancelled");
    return;
  }
  std::lock_guard<std::mutex> apply(apply_mutex_);
  DebugLog("applyNetworkConfig thread begin");
  Protocol protocol;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    protocol = protocol_;
  }
  TunnelControl& tunnel = TunnelOf(protocol);
  RunApply(
      "applyNetworkConfig", "CONFIG_FAILED", reply,
      [&](std::string* err) {
        return tunnel.ApplyNetworkConfig(dnsServers, routes, mtu, splitRouting, err);
      },
      [this](const std::string& err) { RecordLastError(err); });
}

void VpnPlugin::ApplyDefaultRouteWorker(Reply reply) {
  if (!WaitForStartupRepair([this] { return stop_.load(); })) {
    reply->Error("ROUTE_FAILED", "cancelled");
    return;
  }
  std::lock_guard<std::mutex> apply(apply_mutex_);
  DebugLog("applyDefaultRoute thread begin");
  Protocol protocol;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    protocol = protocol_;
  }
  TunnelControl& tunnel = TunnelOf(protocol);
  RunApply(
      "applyDefaultRoute", "ROUTE_FAILED", reply,
      [&](std::string* err) { return tunnel.ApplyDefaultRoute(err); },
      [this](const std::string& err) { RecordLastError(err); });
}

void VpnPlugin::PingGatewayWorker(Reply reply, std::string gatewayIp) {
  bool ok = false;
  std::string err;
  try {
    ok = wg_->PingGateway(gatewayIp, &err);
  } catch (...) {
    ok = false;
  }
  DebugLog(std::string("pingGateway before Success() ok=") + (ok ? "1" : "0"));
  try {
    reply->Success(EncodableValue(ok));
    DebugLog("pingGateway Success() returned");
  } catch (...) {
    DebugLog("pingGateway complete exception");
  }
}
