// RECONCILE: stand-ins until the controller's own operations are on main (see the header).
#include "app/features/settings/pending_controller_calls.h"

#include "app/core/models/split_route.h"
#include "app/core/state/app_controller.h"
#include "app/features/connect/add_service_page.h"
#include "app/features/settings/official_notices_page.h"

namespace pending_calls {

// Counts notices that have an id and are neither dismissed nor read. Of five notices, with one
// lacking an id, one read and one dismissed, two are counted.
int officialNoticesUnreadCount(const AppController& c) {
  int unread = 0;
  for (const OfficialNotice& n : c.officialNotices) {
    if (!n.id.isEmpty() && !c.dismissedNoticeIds.contains(n.id) && !c.readNoticeIds.contains(n.id))
      ++unread;
  }
  return unread;
}

QWidget* makeOfficialNoticesPage(AppController& c) {
  // RECONCILE: the URL launcher is not handed to the settings screens yet.
  return new OfficialNoticesPage(c, c._s(), nullptr);
}

QWidget* makeAddServicePage(AppController& controller, std::function<void()> onDone) {
  return new AddServicePage(controller, std::move(onDone));
}

// Returns the message to show when the route is refused, or nothing when it was added. The format
// is checked before the search for a duplicate, so a malformed target gets the format message.
std::optional<QString> addSplitRoute(AppController& c, QString target, QString name) {
  if (!SplitRoute::isValidTarget(target)) return c._s()[u"err_split_invalid"];
  for (const SplitRoute& r : c.splitRoutes) {
    if (r.target == target) return c._s()[u"err_split_duplicate"];
  }
  SplitRoute route;
  route.name = name;
  route.target = target;
  c.splitRoutes.push_back(route);
  // Sent after the list has changed, so that listeners which read it at once see the new route.
  emit c.changed();
  return std::nullopt;
}

void removeSplitRoute(AppController& c, QString target) {
  c.splitRoutes.removeIf([&](const SplitRoute& r) { return r.target == target; });
  emit c.changed();
}

}  // namespace pending_calls
