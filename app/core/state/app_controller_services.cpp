// Saved services: loading and saving the list, passwords in the secure store, switching and
// removing services.
#include "app/core/state/app_controller.h"

// Loads the saved services, then the set of those without a password, then signs in silently
// to the active one. Not filled in yet: the app starts with no saved service.
QCoro::Task<void> AppController::_loadServices() { co_return; }
