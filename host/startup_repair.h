// Repairs what an earlier run left behind (DNS redirection, tunnel default routes, the physical
// default route). Runs once per start on a thread of its own; best effort, never throws.
#pragma once

#include <functional>

#include "host/dns/split_dns_system.h"

class StartupRepair {
 public:
  // The repair's steps in order, each caught and logged on its own so a failing step never
  // keeps the next from running. Linux(dns) gives the real ones.
  struct Deps {
    std::function<void()> clearSplitDns;    // the split-DNS redirection
    std::function<void()> clearAdapterDns;  // the tunnel adapters' DNS servers
    std::function<void()> clearRoutes;      // tunnel default routes, the physical default back
    std::function<void()> clearGatewayRoutes;  // the recorded host routes to the last gateway
    std::function<void()> removeAdapters;      // "DravikVPN" / "DravikSSL" left by a killed run
    // `dns` is the system's name resolution the repair gives back (the host's unless a test's).
    static Deps Linux(platform::dns::SystemDns& dns = HostSystemDns());
  };

  StartupRepair();
  explicit StartupRepair(Deps deps);

  void Run() const;

 private:
  Deps deps_;
};

// Ends an adapter a killed run left: its wireguard-go (when one still serves "DravikVPN"),
// then the link itself if it is still there. Needs only the link layer and the driver.
void RemoveLeftoverAdapters();
