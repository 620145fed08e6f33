// Saved services (saved_services.h): loading them at start, recording the signed-in service
// with its password, and the look-ups the screens ask for.
#include <QPointer>

#include "app/core/state/app_controller.h"
#include "app/core/utils/dev_log.h"

namespace {

QString ErrorText(const std::exception& e) { return QString::fromUtf8(e.what()); }

}  // namespace

std::optional<ServiceEntry> AppController::activeService() const {
  return _savedServices.active(_session.portalUrl(), _session.username());
}

// The steps depend on their order: the list is loaded, then checked for missing passwords, and
// only then is the silent sign-in tried.
QCoro::Task<void> AppController::_loadServices() {
  QPointer<AppController> self(this);
  // However this ends, the start-up load of the services and the silent sign-in is over.
  struct Done {
    QPointer<AppController> controller;
    // As a destructor it runs on each co_return and on an exception alike, so no exit can forget
    // the step. The controller may be gone by then, hence the test.
    ~Done() {
      if (_alive(controller)) controller->_startupStepDone();
    }
  } done{self};
  try {
    if (_savedServices.load()) _notify();
    co_await _refreshMissingPasswordCache();
    if (!_alive(self)) co_return;
    co_await _tryAutoLogin();
  } catch (const std::exception& e) {
    if (!_alive(self)) co_return;
    DevLog("AppController", "loadServices failed: " + ErrorText(e));
  }
}

QCoro::Task<std::optional<QString>> AppController::getSavedPassword(QString id) {
  co_return co_await _savedServices.getSavedPassword(std::move(id));
}

QCoro::Task<void> AppController::_refreshMissingPasswordCache() {
  QPointer<AppController> self(this);
  // A copy, because each look-up suspends and the saved list may change before the loop resumes.
  const QList<ServiceEntry> list = _savedServices.services();
  OrderedTextSet missing;
  for (const ServiceEntry& e : list) {
    const std::optional<QString> saved = co_await getSavedPassword(e.id);
    if (!_alive(self)) co_return;
    if (!saved || saved->isEmpty()) missing.insert(e.id);
  }
  // The set is replaced as a whole after the last look-up, so screens never see a half-checked
  // list.
  if (_savedServices.setServicesMissingPassword(std::move(missing))) _notify();
}

// Does nothing without both a portal and a username. The entry is recorded first because its id is
// the key under which the password is stored.
QCoro::Task<void> AppController::saveCurrentAsService(QString apiBase) {
  QPointer<AppController> self(this);
  if (_session.portalUrl().isEmpty() || _session.username().isEmpty()) co_return;
  const ServiceEntry entry = _savedServices.recordSession(_session, apiBase, _scheduler.now());
  const QString secret = _session.password();
  if (!secret.isEmpty()) {
    co_await _savedServices._saveServicePassword(entry.id, secret);
    if (!_alive(self)) co_return;
    // The missing mark is cleared only after the password has been stored; if storing throws, this
    // line isn't reached.
    _savedServices.setMissingPassword(entry.id, false);
  } else {
    _savedServices.setMissingPassword(entry.id, true);
  }
  _savedServices._saveServices();
  _notify();
}

void AppController::setPendingZuUrl(const QString& address) {
  _pendingZuUrl = address.trimmed();
  _notify();
}
