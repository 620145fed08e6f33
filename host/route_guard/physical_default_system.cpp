// The guard on the real system: the netlink route layer and the host debug log.
#include "host/debug_log.h"
#include "host/route_guard/physical_default.h"
#include "platform/net/addresses_linux.h"
#include "platform/net/links_linux.h"
#include "platform/net/routes_linux.h"

PhysicalDefault::Deps PhysicalDefault::Deps::Linux() {
  Deps deps;
  deps.routes = &platform::net::SystemRoutes();
  deps.links = &platform::net::SystemLinks();
  deps.addresses = &platform::net::SystemAddresses();
  deps.debug_log_path = [] { return DebugLogPath(); };
  deps.log = [](const std::string& text) { DebugLog(text); };
  return deps;
}

PhysicalDefault& SystemPhysicalDefault() {
  static PhysicalDefault guard(PhysicalDefault::Deps::Linux());
  return guard;
}
