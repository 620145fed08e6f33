// The root's reactions to what does not come from a page: the window's close button, the tray
// with its refresh and actions, "larkspan" links, the one-time external-control prompt, hiding
// to the tray after a connect, the launch auto-connect and the way the app ends.
#include <QCoreApplication>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QUrlQuery>

#include "app/core/i18n/locale_controller.h"
#include "app/core/services/preferences_store.h"
#include "app/core/services/tray_service.h"
#include "app/tray_state.h"
#include "app/core/utils/app_debug_log.h"
#include "app/core/utils/dev_log.h"
#include "app/core/views/kit_strings.h"
#include "app/core/views/navigator.h"
#include "app/core/views/overlay_dialog.h"
#include "app/core/views/snack_bar.h"
#include "app/core/views/tray_breath_painter.h"
#include "app/vpn_app.h"
#include "toolkit/plugins/deep_links.h"
#include "toolkit/plugins/tray.h"
#include "toolkit/plugins/web_view.h"
#include "toolkit/plugins/window_manager.h"

namespace {

constexpr char kLog[] = "VpnApp";
// Time in the tray menu moves on without a controller notification, so the state is pushed on a
// timer as well as after each tray action.
constexpr int kTrayRefreshMs = 2000;
// A controller found busy at all five attempts is given up after 5 x 500 ms = 2.5 s.
constexpr int kAutoConnectAttempts = 5;
constexpr int kAutoConnectBusySleepMs = 500;
const QString kAutoConnectFlag = QStringLiteral("auto_connect.flag");

QString Bool(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// One query parameter of a link, decoded as a form value ("+" is a blank); empty when missing.
QString QueryValue(const QUrl& link, const QString& name) {
  // The query is split while still encoded, so "%26" or "%3D" inside a value does not cut it. "+"
  // becomes a blank before the percent-decoding, which keeps an encoded plus: "a+b%2Bc" gives "a
  // b+c". With the other order it would give "a b c". When a name is repeated, the last value
  // wins.
  QString found;
  const QUrlQuery query(link.query(QUrl::FullyEncoded));
  for (const auto& [key, value] : query.queryItems(QUrl::FullyEncoded)) {
    QString k = key, v = value;
    k.replace(QLatin1Char('+'), QLatin1Char(' '));
    v.replace(QLatin1Char('+'), QLatin1Char(' '));
    if (QUrl::fromPercentEncoding(k.toUtf8()) == name) found = QUrl::fromPercentEncoding(v.toUtf8());
  }
  return found;
}

}  // namespace

// The tray timer, the auto-connect waits and the snack bar of a refused link all take their clock
// from here, so an injected scheduler governs them together.
Scheduler& VpnApp::_scheduler() const {
  return _deps.dependencies.scheduler ? *_deps.dependencies.scheduler : Scheduler::system();
}

// ---------------------------------------------------------------------------------------------
// Window close and the way the app ends

QCoro::Task<void> VpnApp::handleWindowClose() {
  // The object may be destroyed while a coroutine is suspended. The guard is a local in the
  // coroutine's own frame, so it can still be read after a co_await and has to be tested before
  // members are touched again.
  QPointer<VpnApp> self(this);
  // Without a controller there is no tunnel to ask about, so the close goes straight to the exit.
  const VpnStatus status = _controller ? _controller->status() : VpnStatus::disconnected;
  if (status == VpnStatus::connecting || status == VpnStatus::disconnecting) {
    // The app never ends with a tunnel it started still up.
    co_await _controller->disconnect();
    if (self) _exit();
    co_return;
  }
  if (status != VpnStatus::connected) {
    _exit();
    co_return;
  }
  // A second click while the question is open asks nothing more.
  if (_closeDialog && _closeDialog->isOpen()) co_return;
  const AppStrings& s = strings();
  auto* dialog = new OverlayDialog;
  // Kept as a member because each click on the close button starts a new coroutine; this is how
  // the next one finds the open question.
  _closeDialog = dialog;
  dialog->setObjectName("closeWindowDialog");
  dialog->setTitle(s.closeWindowTitle());
  dialog->setCloseButton(QStringLiteral("cancel"));
  dialog->setMessage(s.closeWindowMessage());
  dialog->addAction(s.closeDisconnectAndExit(), ButtonKind::kText, QStringLiteral("exit"));
  dialog->addAction(s.closeMinimizeToTray(), ButtonKind::kFilled, QStringLiteral("minimize"));
  dialog->setBarrierDismissible(false);
  if (!dialog->open(_navigator)) {
    // Nowhere to ask: the tunnel still goes down before the app ends.
    co_await _controller->disconnect();
    if (self) _exit();
    co_return;
  }
  // No answer (dismissed) is a cancel.
  const QVariant answer = co_await Popup::waitClosed(dialog);
  // The close button's "cancel" and an empty answer match neither branch below, so the window and
  // the tunnel stay as they are.
  if (!self || !_controller) co_return;
  const QString choice = answer.toString();
  if (choice == QLatin1String("exit")) {
    co_await _controller->disconnect();
    if (self) _exit();
  } else if (choice == QLatin1String("minimize")) {
    // Hiding needs an icon to come back from. When the tray did not initialize, the window is
    // minimized instead, so the user can still reach it.
    if (_trayService && _trayService->initialized())
      co_await _trayService->hideToTray();
    else if (_deps.window)
      _deps.window->Minimize();
  }
}

void VpnApp::_cleanupBeforeExit() {
  // The timer goes first, because its callback pushes state into the tray service that is taken
  // down next.
  if (_trayTimer) _trayTimer->stop();
  _trayTimer.reset();
  // Moving the service out empties the member before dispose() runs, so code that tests
  // _trayService, such as _pushTrayState(), already sees it as gone.
  if (auto tray = std::move(_trayService)) {
    // Removes the icon and the breathing folder now; the service itself may be the caller.
    tray->dispose();
    tray.release()->deleteLater();
  }
  if (_linkSubscription && _deps.links) _deps.links->Unsubscribe(*_linkSubscription);
  _linkSubscription.reset();
  if (_controller) _controller->dispose();
  if (_dependencies) _dependencies->dispose();
}

// Takes no tunnel down itself: callers that may have one await the controller's disconnect()
// first. The close interception is lifted before Destroy(), so that ending the app does not bring
// up the close question again.
void VpnApp::_exit() {
  if (_deps.window) _deps.window->SetPreventClose(false);
  _cleanupBeforeExit();
  if (_deps.window) _deps.window->Destroy();
  // Back through the event loop and out of main, so the host tears down its tunnels, DNS and
  // routes before the process ends.
  if (_deps.exitApp)
    _deps.exitApp(0);
  else
    QCoreApplication::exit(0);
}

// ---------------------------------------------------------------------------------------------
// Tray

QCoro::Task<void> VpnApp::_initTray() {
  QPointer<VpnApp> self(this);
  TrayService::Deps deps;
  deps.tray = _deps.tray;
  deps.window = _deps.window;
  deps.painter = _deps.trayPainter;
  if (!deps.painter) {
    // The service gets a plain pointer, so a painter made here is owned by the root and reused if
    // the tray is set up again.
    if (!_ownTrayPainter) _ownTrayPainter = std::make_unique<TrayBreathPainter>();
    deps.painter = _ownTrayPainter.get();
  }
  deps.assetsDir = _deps.assetsDir;
  deps.tempDir = _deps.trayTempDir;
  deps.scheduler = &_scheduler();
  _trayService = std::make_unique<TrayService>(
      [self](const QString& key) {
        if (self) self->_onTrayAction(key);
      },
      deps);
  co_await _trayService->init();
  // While init() was suspended the root may have been unmounted, or the exit clean-up may have
  // taken the service; no timer may be started then.
  if (!self || !_mounted || !_trayService) co_return;
  if (_trayTimer) _trayTimer->stop();
  _trayTimer = _scheduler().createTimer();
  _trayTimer->start(kTrayRefreshMs, false, [this] { _pushTrayState(); });
  // Shows the current state at once instead of after the first 2000 ms.
  _pushTrayState();
}

void VpnApp::_pushTrayState() {
  // Does nothing until the tray has initialized, nor after the clean-up has taken the service, so
  // callers need no check of their own.
  if (!_controller || !_trayService || !_trayService->initialized()) return;
  const TraySnapshot snapshot = traySnapshotOf(*_controller, _localeController->appLocale());
  _trayService->updateState(trayStateFor(snapshot, _scheduler().now()));
}

// The key is taken by value, because the caller's string may be gone when the coroutine resumes.
// Actions that run to the end finish with a push, so the tray shows the result without waiting for
// the timer.
QCoro::Task<void> VpnApp::_onTrayAction(QString key) {
  QPointer<VpnApp> self(this);
  if (!_controller) co_return;
  if (key == QLatin1String(TrayService::kAddService)) {
    if (_trayService) co_await _trayService->showMainWindow();
    if (!self || !_mounted) co_return;
    // Set once the window is back, so the page that the rebuild brings up is shown in a visible
    // window.
    _addingService = true;
    _rebuild();
  } else if (key == QLatin1String(TrayService::kConnect)) {
    co_await _controller->connect();
  } else if (key == QLatin1String(TrayService::kDisconnect)) {
    // While the controller guards against a disconnect the click is dropped, and the state is
    // pushed again so the tray matches the tunnel that is still up.
    if (_controller->isUiDisconnectGuarded()) {
      _appendAutoConnectDebug(QStringLiteral("tray disconnect ignored: UI guard"));
      _pushTrayState();
      co_return;
    }
    co_await _controller->disconnect();
  } else if (key == QLatin1String(TrayService::kShowWindow)) {
    if (_trayService) co_await _trayService->showMainWindow();
  } else if (key == QLatin1String(TrayService::kQuit)) {
    // The tunnel goes down before the icon does, and the exit waits for both.
    co_await _controller->disconnect();
    if (!self) co_return;
    if (_trayService) co_await _trayService->dispose();
    if (self) _exit();
    co_return;
  }
  if (self) _pushTrayState();
}

// Runs on controller notifications, many of which do not change the status, so hiding is tied to
// the step into "connected". With connecting, connected, connected, the window hides at the second
// and the third does nothing; a window the user brings back therefore stays. Turning the
// preference on during a connection does not hide it either, as the last status is already
// connected.
void VpnApp::_onControllerChangedShell() {
  if (!_controller) return;
  // The signed-in service's API may be navigated to in every web view, also when elevated.
  if (_deps.webViews) _deps.webViews->SetServiceOrigin(QUrl(_controller->sessionApiBase()));
  const VpnStatus s = _controller->status();
  if (s == VpnStatus::connected) {
    if (_trayService && _controller->minimizeToTrayOnConnect() && _lastStatus != VpnStatus::connected &&
        !_hiddenForConnection) {
      _hiddenForConnection = true;
      _trayService->hideToTray();
    }
  } else {
    _hiddenForConnection = false;
  }
  // Has to come last: the test above compares with the status of the previous notification.
  _lastStatus = s;
}

// ---------------------------------------------------------------------------------------------
// Deep links

void VpnApp::_initDeepLinks() {
  if (!_deps.links) return;
  _startupLink = _deps.links->InitialLink();
  QPointer<VpnApp> self(this);
  // The handle is kept so that the clean-up can unsubscribe; the guard covers a link that arrives
  // after the root is gone.
  _linkSubscription = _deps.links->Subscribe([self](const QUrl& link) {
    if (self) self->_handleLink(link);
  });
  // The start-up link waits for the toggles and the silent sign-in, so it is neither judged
  // on toggles not read yet nor raced by the sign-in.
  if (_startupLink) {
    connect(_controller.get(), &AppController::changed, this, &VpnApp::_handleStartupLinkWhenLoaded);
    // Tried at once too, since the loading may already be done and no further notification is
    // certain to come.
    _handleStartupLinkWhenLoaded();
  }
}

void VpnApp::_handleStartupLinkWhenLoaded() {
  if (!_startupLink || !_controller || !_controller->startupLoadDone()) return;
  // The link is taken out before it is handled. Signing in can notify again, and a nested call
  // then finds nothing, so the link is acted on once.
  const std::optional<QUrl> link = std::exchange(_startupLink, std::nullopt);
  disconnect(_controller.get(), &AppController::changed, this, &VpnApp::_handleStartupLinkWhenLoaded);
  _handleLink(link);
}

void VpnApp::_handleLink(std::optional<QUrl> link) {
  // Links of another scheme or host are dropped without a message, and so is every link while
  // external control is off.
  if (!link || link->scheme() != QLatin1String(toolkit::DeepLinks::kScheme) ||
      link->host() != QLatin1String("import") || !_controller || !_controller->externalControlEnabled())
    return;
  const QString zuUrl = QueryValue(*link, QStringLiteral("zu_url"));
  const QString username = QueryValue(*link, QStringLiteral("username"));
  const QString password = QueryValue(*link, QStringLiteral("password"));
  // A link does not replace a session: once signed in, it is ignored whatever it carries.
  if (zuUrl.isEmpty() || _controller->loggedIn()) return;
  // Any page or program can hand over a link: it never sends credentials, nor fills in an
  // address, in clear. An address typed into the form keeps its scheme.
  if (QUrl(zuUrl.trimmed()).scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0) {
    DevLog(kLog, QStringLiteral("link: refused, the service address is plain http"));
    if (_navigator) SnackBar::show(_navigator, strings()[u"link_http_refused"], _scheduler());
    return;
  }
  // Signing in takes both credentials. With one of them missing the other is dropped too, and the
  // address alone goes to the form.
  if (!username.isEmpty() && !password.isEmpty()) {
    DevLog(kLog, QStringLiteral("link: signing in"));
    _controller->login(zuUrl, password, username);
  } else {
    DevLog(kLog, QStringLiteral("link: service address filled in"));
    _controller->setPendingZuUrl(zuUrl);
  }
}

// ---------------------------------------------------------------------------------------------
// External-control prompt

QCoro::Task<void> VpnApp::_checkExternalControlPrompt() {
  bool prompted = false;
  try {
    // A missing or unreadable mark counts as not yet prompted, so a failing store leads to the
    // question and not to silence.
    prompted = _preferences->getBool(kExternalControlPromptedKey).value_or(false);
  } catch (const std::exception& e) {
    DevLog(kLog, QStringLiteral("external control mark unreadable: ") + QString::fromUtf8(e.what()));
  }
  if (prompted || !_mounted) co_return;
  // The flag hands over to _maybeShowExternalControlDialog(), which shows the dialog later. A
  // failed write below is logged and does not take this run's prompt back.
  _externalControlPromptPending = true;
  _rebuild();
  // Offered once per store, even when the app ends before the dialog shows.
  try {
    _preferences->setBool(kExternalControlPromptedKey, true);
  } catch (const std::exception& e) {
    DevLog(kLog, QStringLiteral("external control mark not stored: ") + QString::fromUtf8(e.what()));
  }
}

void VpnApp::_maybeShowExternalControlDialog() {
  if (!_externalControlPromptPending) return;
  // Cleared before the dialog is queued, so another call before the timer fires does not queue a
  // second one.
  _externalControlPromptPending = false;
  QPointer<VpnApp> self(this);
  // Never during a build: after the current frame.
  QTimer::singleShot(0, this, [self] {
    if (!self || !self->_mounted || !self->_controller) return;
    const AppStrings& s = self->strings();
    auto* dialog = new OverlayDialog;
    dialog->setObjectName("externalControlDialog");
    dialog->setTitle(s.externalControl());
    dialog->setMessage(s.externalControlPrompt());
    // Cancel carries an empty answer and leaves the toggle untouched; the question has been marked
    // as asked either way.
    dialog->addAction(KitStrings::cancel(), ButtonKind::kText, QVariant());
    QPointer<OverlayDialog> guard(dialog);
    // An action given as a callback closes the dialog itself through done(). The guard is there
    // because the dialog may already be deleted.
    dialog->addAction(KitStrings::ok(), ButtonKind::kFilled, [self, guard] {
      if (self && self->_controller) self->_controller->setExternalControlEnabled(true);
      if (guard) guard->done(QStringLiteral("ok"));
    });
    dialog->open(self->_navigator);
  });
}

// ---------------------------------------------------------------------------------------------
// Launch auto-connect

QString VpnApp::_autoConnectFlagPath() const {
  // An injected path wins even when empty, and the caller reads an empty path as "no flag".
  // Otherwise the flag is a file beside the executable; its existence counts, its content is not
  // read.
  if (_deps.autoConnectFlagPath) return *_deps.autoConnectFlagPath;
  const QString exe = QCoreApplication::applicationDirPath();
  if (exe.isEmpty()) return {};
  return exe + QLatin1Char('/') + kAutoConnectFlag;
}

std::optional<QString> VpnApp::_environment(const char* name) const {
  if (_deps.environment) return _deps.environment(name);
  // Unset and set-but-empty are kept apart: the first gives nullopt, the second an empty string.
  if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
  return qEnvironmentVariable(name);
}

void VpnApp::_appendAutoConnectDebug(const QString& text) const {
  if (_controller) _controller->_appendAppDebug(text);
}

QString VpnApp::_argumentsForLog(const QStringList& arguments) {
  // Matches a scheme, a colon and everything up to the first "?" or "#". Plain switches such as
  // "--auto-connect" do not match and are logged unchanged.
  static const QRegularExpression kLink(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:[^?#]*[?#]"));
  QStringList shown;
  for (const QString& argument : arguments) {
    const auto match = kLink.match(argument);
    if (!match.hasMatch()) {
      shown << argument;
      continue;
    }
    // A link's query may carry a password: its names stay, its values do not.
    const qsizetype start = match.capturedLength() - 1;
    QString out = argument.left(start);
    QString rest = argument.mid(start);
    QString fragment;
    // The fragment is split off first, because a "?" or "&" after the "#" belongs to it and not to
    // the query.
    if (const qsizetype hash = rest.indexOf(QLatin1Char('#')); hash >= 0) {
      fragment = QStringLiteral("#***");
      rest = rest.left(hash);
    }
    if (rest.startsWith(QLatin1Char('?'))) {
      QStringList items;
      for (const QString& item : rest.mid(1).split(QLatin1Char('&'))) {
        const qsizetype eq = item.indexOf(QLatin1Char('='));
        items << (eq < 0 ? (item.isEmpty() ? item : QStringLiteral("***"))
                         : item.left(eq + 1) + QStringLiteral("***"));
      }
      out += QLatin1Char('?') + items.join(QLatin1Char('&'));
    }
    shown << out + fragment;
  }
  return QLatin1Char('[') + shown.join(QStringLiteral(", ")) + QLatin1Char(']');
}

QCoro::Task<void> VpnApp::_runAutoConnect(QStringList arguments) {
  QPointer<VpnApp> self(this);
  if (!_controller || !_mounted) co_return;
  // Asked before the preference is looked at, because a connect that was waiting for elevation has
  // to go on even with auto-connect off.
  const bool pendingElevate = co_await _controller->consumePendingConnectAfterElevate();
  if (!self || !_controller) co_return;

  const bool elevatedHandoff = arguments.contains(QStringLiteral("--elevated-relaunch")) ||
                               arguments.contains(QStringLiteral("--connect-after-elevate")) ||
                               pendingElevate;
  const QString flagPath = _autoConnectFlagPath();
  const bool flag = !flagPath.isEmpty() && QFileInfo::exists(flagPath);
  const std::optional<QString> env = _environment("TOBRELQUIN_AUTO_CONNECT");
  // Any one of these sources overrides the preference. The variable counts only when it is exactly
  // "1"; "true" or an empty value does not force anything.
  const bool forced = arguments.contains(QStringLiteral("--auto-connect")) ||
                      env == QStringLiteral("1") || flag || elevatedHandoff;
  const bool pref = _controller->autoConnectOnLaunch();
  // A link in the arguments comes from a web page, the variable from whoever started us.
  _appendAutoConnectDebug(QStringLiteral("argv=") +
                          _argumentsForLog(arguments) +
                          QStringLiteral(" env_ac=") +
                          env.value_or(QStringLiteral("null")) +
                          QStringLiteral(" flag=") + Bool(flag) + QStringLiteral(" pref=") + Bool(pref) +
                          QStringLiteral(" qaForce=") + Bool(forced) +
                          QStringLiteral(" elevatedHandoff=") + Bool(elevatedHandoff) +
                          QStringLiteral(" pendingElevate=") + Bool(pendingElevate));
  if (!forced && !pref) {
    _appendAutoConnectDebug(QStringLiteral("auto-connect skip: pref off (default)"));
    co_return;
  }

  // Ready: signed in, nodes known, nothing running, and the remembered node put back, so the
  // connect goes to the node the user had.
  const auto ready = [this] {
    return _controller->loggedIn() && !_controller->availableNodes().isEmpty() &&
           !_controller->isBusy() && !_controller->isRestoringRememberedNode();
  };
  const int sleepMs = elevatedHandoff ? kAutoConnectHandoffSleepMs : kAutoConnectSleepMs;
  // The first check comes before any sleep, so an app that is ready connects without delay.
  // Running out of checks is not a failure in itself: what is still missing is sorted out below.
  for (int check = 0; check < kAutoConnectChecks; ++check) {
    if (!_mounted || !_controller || _controller->isDisposed() || ready()) break;
    co_await _scheduler().delay(sleepMs, this);
    if (!self) co_return;
  }
  if (!_mounted || !_controller || _controller->isDisposed()) co_return;
  // Of the conditions in ready(), a sign-in and a node list are required here. A busy controller
  // gets the further attempts below, and an unfinished node restore no longer holds the connect
  // back.
  if (!_controller->loggedIn()) {
    _appendAutoConnectDebug(QStringLiteral("auto-connect skip: not loggedIn after wait"));
    co_return;
  }
  if (_controller->availableNodes().isEmpty()) {
    _appendAutoConnectDebug(QStringLiteral("auto-connect skip: no availableNodes after wait"));
    co_return;
  }
  for (int attempt = 0; attempt < kAutoConnectAttempts; ++attempt) {
    if (!_mounted || !_controller || _controller->isDisposed()) break;
    if (!_controller->isBusy()) {
      const QString node =
          _controller->selectedNode() ? _controller->selectedNode()->name : QStringLiteral("null");
      _appendAutoConnectDebug(QStringLiteral("auto-connect calling connect() attempt=") +
                              QString::number(attempt) + QStringLiteral(" nodes=") +
                              QString::number(_controller->availableNodes().size()) +
                              QStringLiteral(" node=") + node);
      // Called once: the attempts count waits for a free controller, not failed connects, so a
      // connect that fails is not repeated here.
      co_await _controller->connect();
      co_return;
    }
    _appendAutoConnectDebug(QStringLiteral("auto-connect wait: still isBusy attempt=") +
                            QString::number(attempt));
    co_await _scheduler().delay(kAutoConnectBusySleepMs, this);
    if (!self) co_return;
  }
  if (self && _controller && !_controller->isDisposed())
    _appendAutoConnectDebug(QStringLiteral("auto-connect skip: isBusy persisted"));
}
