// RECONCILE: the controller operations the settings screens call that other work is adding to
// AppController. Each stand-in below does the least the screens need; when the operation lands,
// replace the body with the one-line call named in its comment.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>
#include <optional>

#include "app/core/models/auth_models.h"

class AppController;

namespace pending_calls {

// -> controller.officialNoticesUnreadCount()
int officialNoticesUnreadCount(const AppController& controller);
// -> the notices screen: new OfficialNoticesPage(controller, strings); null while it is missing.
QWidget* makeOfficialNoticesPage(AppController& controller);

// -> a new AddServicePage(controller, onDone) keyed "add_service_page_pushed"; null while it is
// missing.
QWidget* makeAddServicePage(AppController& controller, std::function<void()> onDone);

// -> controller.addSplitRoute(target, name)
std::optional<QString> addSplitRoute(AppController& controller, QString target, QString name);
// -> controller.removeSplitRoute(target)
void removeSplitRoute(AppController& controller, QString target);

}  // namespace pending_calls
