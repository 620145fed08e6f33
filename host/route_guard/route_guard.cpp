#include "host/route_guard/route_guard.h"

#include "host/route_guard/physical_default.h"

namespace {

class PhysicalDefaultGuard : public RouteGuard {
 public:
  bool EnsureSnapshot(uint64_t tunnel_luid, PhysicalDefaultSnapshot* snapshot,
                      std::string* err) override {
    return PhysicalDefault::EnsureSnapshot(tunnel_luid, snapshot, err);
  }
  void RestoreAndForget(PhysicalDefaultSnapshot* snapshot) override {
    PhysicalDefault::RestoreAndForget(snapshot);
  }
};

}  // namespace

RouteGuard& SystemRouteGuard() {
  static PhysicalDefaultGuard guard;
  return guard;
}
