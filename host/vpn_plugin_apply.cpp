// applyNetworkConfig, applyDefaultRoute and pingGateway: one detached thread per call.
#include <exception>
#include <system_error>

#include "host/debug_log.h"
#include "host/vpn_plugin.h"

using toolkit::EncodableValue;

bool VpnPlugin::StartDetached(std::function<void()> body) {
  {
    // Counted before the thread exists, so a destructor waiting on the count cannot miss one that
    // has yet to run.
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
    // No thread will run the body, so its count is taken back here; otherwise the destructor would
    // wait for it forever.
    finished();
    return false;
  }
}

void VpnPlugin::RunApply(const char* name, const char* errorCode, const Reply& reply,
                         const std::function<bool(TunnelControl&, std::string*)>& call) {
  // A stop during this wait answers "cancelled" with no tunnel touched and no last error recorded.
  if (!WaitForStartupRepair([this] { return stop_.load(); })) {
    reply->Error(errorCode, "cancelled");
    return;
  }
  // Applies run one at a time. The protocol is read only once this lock is held, so a queued apply
  // acts on the tunnel recorded when its turn comes, not when it was requested.
  std::lock_guard<std::mutex> apply(apply_mutex_);
  const std::string n = name;
  DebugLog(n + " thread begin");
  Protocol protocol;
  {
    // Held just for the copy, so a slow tunnel call does not block other users of the state.
    std::lock_guard<std::mutex> lock(state_mutex_);
    protocol = protocol_;
  }
  bool ok = false;
  std::string err;
  try {
    ok = call(TunnelOf(protocol), &err);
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
  // An exception leaving a detached thread would end the process, so one thrown while replying is
  // only logged. No second reply is tried, as the first may have gone out.
  try {
    if (ok) {
      DebugLog(n + " before Success()");
      reply->Success(EncodableValue(true));
      DebugLog(n + " Success() returned");
    } else {
      RecordLastError(err);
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

void VpnPlugin::ApplyNetworkConfigWorker(Reply reply, std::vector<std::string> dnsServers,
                                         std::vector<std::string> routes, int mtu,
                                         bool splitRouting) {
  // Capturing by reference works because RunApply runs the lambda before it returns, while the
  // parameters still live.
  RunApply("applyNetworkConfig", "CONFIG_FAILED", reply,
           [&](TunnelControl& tunnel, std::string* err) {
             return tunnel.ApplyNetworkConfig(dnsServers, routes, mtu, splitRouting, err);
           });
}

void VpnPlugin::ApplyDefaultRouteWorker(Reply reply) {
  RunApply("applyDefaultRoute", "ROUTE_FAILED", reply,
           [](TunnelControl& tunnel, std::string* err) { return tunnel.ApplyDefaultRoute(err); });
}

void VpnPlugin::PingGatewayWorker(Reply reply, std::string gatewayIp) {
  bool ok = false;
  std::string err;
  try {
    // Asks the WireGuard tunnel whatever protocol is recorded, and waits for neither the start-up
    // repair nor the apply lock.
    ok = wg_->PingGateway(gatewayIp, &err);
  } catch (...) {
    ok = false;
  }
  DebugLog(std::string("pingGateway before Success() ok=") + (ok ? "1" : "0"));
  try {
    // A failed or throwing ping is answered as a successful call carrying false.
    reply->Success(EncodableValue(ok));
    DebugLog("pingGateway Success() returned");
  } catch (...) {
    DebugLog("pingGateway complete exception");
  }
}
