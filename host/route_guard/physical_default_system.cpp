// The guard on the real system: the netlink route layer and the host debug log.
#include "host/debug_log.h"
#include "host/route_guard/physical_default.h"
#include "platform/net/addresses_linux.h"
#include "platform/net/links_linux.h"
#include "platform/net/routes_linux.h"

namespace PhysicalDefault {

Environment SystemEnvironment() {
  Environment env;
  env.routes = &platform::net::SystemRoutes();
  env.links = &platform::net::SystemLinks();
  env.addresses = &platform::net::SystemAddresses();
  env.debug_log_path = [] { return DebugLogPath(); };
  env.log = [](const std::string& text) { DebugLog(text); };
  return env;
}

}  // namespace PhysicalDefault
