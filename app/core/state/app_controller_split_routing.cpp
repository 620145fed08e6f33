// The user's custom split routes. They are kept for the split-routing screens only: the host's
// connect and network-configuration operations carry no such list, so they change no route.
#include "app/core/state/app_controller.h"

std::optional<QString> AppController::addSplitRoute(const QString& target, const QString& name) {
  if (!SplitRoute::isValidTarget(target)) return _s()[u"err_split_invalid"];
  for (const SplitRoute& r : _splitRoutes)
    if (r.target == target) return _s()[u"err_split_duplicate"];
  SplitRoute route;
  route.name = name;
  route.target = target;
  _splitRoutes.append(route);
  _notify();
  return std::nullopt;
}

void AppController::removeSplitRoute(const QString& target) {
  _splitRoutes.removeIf([&target](const SplitRoute& r) { return r.target == target; });
  _notify();
}
