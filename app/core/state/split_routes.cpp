/*
 * Keeps the routes in the order they were added, with at most one for each target.
 */
#include "app/core/state/split_routes.h"

#include "app/core/i18n/app_strings.h"

std::optional<QString> SplitRoutes::add(const QString& target, const QString& name,
                                        const AppStrings& texts) {
  if (!SplitRoute::isValidTarget(target)) return texts[u"err_split_invalid"];
  // Targets are compared as exact text, and the name plays no part.
  for (const SplitRoute& r : _routes)
    if (r.target == target) return texts[u"err_split_duplicate"];
  SplitRoute route;
  route.name = name;
  route.target = target;
  _routes.append(route);
  return std::nullopt;
}

// An unknown target changes nothing.
void SplitRoutes::remove(const QString& target) {
  _routes.removeIf([&target](const SplitRoute& r) { return r.target == target; });
}
