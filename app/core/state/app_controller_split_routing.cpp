// The user's custom split routes (split_routes.h), each change notified.
#include "app/core/state/app_controller.h"

std::optional<QString> AppController::addSplitRoute(const QString& target, const QString& name) {
  std::optional<QString> refused = _splitRoutes.add(target, name, _s());
  if (!refused) _notify();
  return refused;
}

void AppController::removeSplitRoute(const QString& target) {
  _splitRoutes.remove(target);
  _notify();
}
