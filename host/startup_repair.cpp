#include "host/startup_repair.h"

#include <exception>
#include <string>

#include "host/debug_log.h"
#include "host/ssl/split_dns_relay.h"
#include "host/ssl/split_dns_system.h"
#include "host/wireguard/physical_default.h"

namespace {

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

void ClearTunnelAdaptersDns() {
  for (const char* adapter : {"DravikVPN", "DravikSSL"}) {
    std::string err;
    if (!HostSystemDns().ClearAdapterDns(adapter, &err)) {
      DebugLog(std::string("SystemDns orphan ") + adapter + " DNS clear failed: " + err);
    }
  }
}

}  // namespace

void RunStartupRepair(const StartupRepairSteps& steps) {
  Guarded(steps.clearSplitDns, "SplitDns orphan NRPT clear threw (ignored)");
  Guarded(steps.clearAdapterDns, "SystemDns orphan adapter DNS clear threw (ignored)");
  Guarded(steps.clearRoutes, "PhysicalDefault orphan restore threw (ignored)");
}

void RunStartupRepair() {
  RunStartupRepair({[] { SplitDnsRelay::ClearOrphanNrpt(); }, ClearTunnelAdaptersDns,
                    [] { PhysicalDefault::ClearOrphan(); }});
}
