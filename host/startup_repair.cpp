/*
 * Runs five repair steps in a fixed order, each behind its own exception barrier, so failures end
 * in the debug log and the caller gets no result. The steps are plain functions held in Deps,
 * which lets a caller swap them, while the default constructor takes the Linux set. There the two
 * DNS steps work on one shared SystemDns, and the last step goes through the link layer.
 */
#include "host/startup_repair.h"

#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "host/debug_log.h"
#include "host/dns/split_dns_relay.h"
#include "host/dns/split_dns_system.h"
#include "host/routing/gateway_route_record.h"
#include "host/route_guard/physical_default.h"
#include "platform/net/links.h"
#include "platform/net/links_linux.h"
#include "platform/wireguard/wireguard_go.h"

namespace {

// An empty step is skipped, so Deps may be filled in part. An exception not derived from
// std::exception carries no text, so the failure line is logged alone.
void Guarded(const std::function<void()>& step, const char* failureLine) {
  if (!step) return;
  try {
    step();
  } catch (const std::exception& e) {
    DebugLog(std::string(failureLine) + ": " + e.what());
  } catch (...) {
    DebugLog(failureLine);
  }
}

void ClearTunnelAdaptersDns(platform::dns::SystemDns& dns) {
  // A failure on the first adapter is logged and the loop still goes on to the second.
  for (const char* adapter : {"DravikVPN", "DravikSSL"}) {
    std::string err;
    if (!dns.ClearAdapterDns(adapter, &err)) {
      DebugLog(std::string("SystemDns orphan ") + adapter + " DNS clear failed: " + err);
    }
  }
}

}  // namespace

StartupRepair::StartupRepair() : StartupRepair(Deps::Linux()) {}

StartupRepair::StartupRepair(Deps deps) : deps_(std::move(deps)) {}

// Adapters go last, so the DNS and route steps run before this repair removes any link.
void StartupRepair::Run() const {
  Guarded(deps_.clearSplitDns, "SplitDns orphan DNS redirect clear threw (ignored)");
  Guarded(deps_.clearAdapterDns, "SystemDns orphan adapter DNS clear threw (ignored)");
  Guarded(deps_.clearRoutes, "PhysicalDefault orphan restore threw (ignored)");
  Guarded(deps_.clearGatewayRoutes, "Gateway route orphan clear threw (ignored)");
  Guarded(deps_.removeAdapters, "Leftover adapter removal threw (ignored)");
}

void RemoveLeftoverAdapters() {
  platform::net::Links& links = platform::net::SystemLinks();
  for (const char* name : {"DravikVPN", "DravikSSL"}) {
    platform::net::Link link;
    if (!links.ByName(name, &link).ok()) continue;
    DebugLog(std::string("Startup repair: leftover adapter ") + name + " found; removing it");
    if (std::string(name) == "DravikVPN") {
      // Closing the adapter it serves ends that wireguard-go (checked to be the real binary).
      platform::SysError e;
      platform::wireguard::WireguardGoDriver driver;
      // The result is dropped at once and the error is not read: the lookups below decide whether
      // the adapter is gone.
      driver.OpenAdapter(name, &e).reset();
    }
    // Its process gone, the interface goes with it; wait a little before deleting it.
    for (int i = 0; i < 20 && links.ByName(name, &link).ok(); ++i) {
      // At most 20 sleeps of 50 ms, about one second per adapter. The lookup comes before each
      // sleep, so a link already gone costs no wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The loop may have ended on its count, so the name is looked up once more before Remove is
    // given the index.
    if (!links.ByName(name, &link).ok()) {
      DebugLog(std::string("Startup repair: adapter ") + name + " removed");
      continue;
    }
    platform::SysError e = links.Remove(link.index);
    DebugLog(std::string("Startup repair: adapter ") + name + (e.ok() ? " deleted" : " delete failed"));
  }
}

// The DNS steps hold `dns` by reference, so it must outlive every copy of the returned Deps.
StartupRepair::Deps StartupRepair::Deps::Linux(platform::dns::SystemDns& dns) {
  return {[&dns] { SplitDnsRelay::ClearOrphanDnsRedirect(dns); },
          [&dns] { ClearTunnelAdaptersDns(dns); },
          [] { SystemPhysicalDefault().ClearOrphan(); },
          [] { SystemGatewayRouteRecord().ClearOrphan(); }, RemoveLeftoverAdapters};
}
