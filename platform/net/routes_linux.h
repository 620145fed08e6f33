// Routes over rtnetlink, table main.
#pragma once

#include "platform/net/routes.h"

namespace platform::net {

class LinuxRoutes : public Routes {
 public:
  SysError List(std::vector<Route>* out) override;
  SysError Add(const Route& route) override;
  SysError Delete(const Route& route) override;
  SysError Best(uint32_t destination, Route* out) override;
};

// The process-wide instance (stateless).
Routes& SystemRoutes();

}  // namespace platform::net
