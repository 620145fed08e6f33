// The root's part in the official notices and the version check: the start-up tasks, the
// refresh when the app comes back, and when the update and forced-notice dialogs are shown.
#include <QGuiApplication>

#include "app/core/views/navigator.h"
#include "app/update_dialog.h"
#include "app/vpn_app.h"

void VpnApp::_startOfficial() {
  connect(_controller.get(), &AppController::changed, this, &VpnApp::_onControllerChangedOfficial);
  // The app coming back to the foreground counts like the window's focus. Its first activation
  // is the launch itself, which the start-up tasks cover.
  if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    _wasActive = gui->applicationState() == Qt::ApplicationActive;
    connect(gui, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
              if (state != Qt::ApplicationActive) return;
              if (_wasActive) _scheduleOfficialNoticesResume();
              _wasActive = true;
            });
  }
  _runOfficialStartup();
}

QCoro::Task<void> VpnApp::_runOfficialStartup() {
  QPointer<VpnApp> self(this);
  co_await _controller->runOfficialStartupTasks();
  if (!self || !self->_mounted) co_return;
  Navigator::afterFrame(this, [self] {
    if (self && self->_mounted && self->_navigator) self->_maybeShowForceNotice(self->_navigator);
  });
}

void VpnApp::_onControllerChangedOfficial() {
  if (!_controller || _controller->isDisposed()) return;
  // Once per run; a check that failed against the service is tried again on a later notification.
  if (_controller->loggedIn() && !_controller->versionChecked()) _controller->checkVersion();
  if (_mounted && _navigator) _maybeShowForceNotice(_navigator);
}

void VpnApp::handleWindowFocus() { _scheduleOfficialNoticesResume(); }

void VpnApp::_scheduleOfficialNoticesResume() {
  if (!_controller || _controller->isDisposed() || !_controller->officialApi()) return;
  _refreshOfficialNoticesOnResume(QPointer<VpnApp>(this));
}

QCoro::Task<void> VpnApp::_refreshOfficialNoticesOnResume(QPointer<VpnApp> self) {
  // The controller keeps its own debounce; a fetch already running drops this one.
  co_await self->_controller->refreshOfficialNoticesOnResume();
  if (!self || !self->_mounted || !self->_navigator) co_return;
  self->_maybeShowForceNotice(self->_navigator);
}

AppDialogTriggers& VpnApp::_triggers() {
  if (!_dialogTriggers) {
    _dialogTriggers = new AppDialogTriggers(
        *_controller, _deps.launcher, [this]() -> const AppStrings& { return strings(); }, this);
  }
  return *_dialogTriggers;
}

void VpnApp::_maybeShowUpdateDialog(QWidget* context) {
  if (!_controller || !_mounted || !context) return;
  _triggers().maybeShowUpdateDialog(context);
}

void VpnApp::_maybeShowForceNotice(QWidget* context) {
  if (!_controller || !_mounted || !context) return;
  _triggers().maybeShowForceNotice(context);
}

void VpnApp::_maybeShowHomeDialogs() {
  _maybeShowForceNotice(_navigator);
  _maybeShowUpdateDialog(_navigator);
}
