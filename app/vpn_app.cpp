/*
 * Assembles the application's root widget and switches its window between pages. The constructor
 * settles the shared stores, shows a progress page and starts _initAsync, which loads the
 * language, builds the dependencies and the controller, and then connects the controller's
 * notifications to _rebuild. From then on state flows one way: handlers change a field such as
 * _tabIndex or _addingService and call _rebuild, which picks the page from those fields and the
 * controller. Start-up is a chain of coroutine steps whose order matters, and the destructor takes
 * things down so that users go before what they refer to.
 */
#include "app/vpn_app.h"

#include <QCoreApplication>
#include <QCoro/QCoroSignal>
#include <QLayout>
#include <QLocale>
#include <QProgressBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/core/i18n/locale_controller.h"
#include "app/core/services/preferences_locale_store.h"
#include "app/core/services/preferences_store.h"
#include "app/core/services/tray_service.h"
#include "app/core/services/tray_frame_painter.h"
#include "app/core/utils/scheduler.h"
#include "app/core/utils/dev_log.h"
#include "app/core/views/bottom_nav_bar.h"
#include "app/core/views/kit_strings.h"
#include "app/core/views/navigator.h"
#include "app/core/views/overlay_dialog.h"
#include "app/core/views/theme.h"
#include "app/features/connect/add_service_page.h"
#include "app/features/connect/connect_page.h"
#include "app/features/settings/settings_page.h"
#include "app/features/zelmo/zelmo_page.h"
#include "app/tutorial_overlay.h"
#include "app/update_dialog.h"
#include "toolkit/plugin_registry.h"
#include "toolkit/plugins/deep_links.h"
#include "toolkit/plugins/tray.h"
#include "toolkit/plugins/url_launcher.h"
#include "toolkit/plugins/web_view.h"
#include "toolkit/plugins/window_manager.h"
#include "toolkit/qt/app_entry.h"

namespace {

VpnApp::Deps DepsFromContext(const TobrelquinAppContext& context) {
  VpnApp::Deps deps;
  deps.dependencies.messenger = context.messenger;
  // Without a plugin registry these pointers stay null; the window and link code checks for that
  // before using them.
  if (context.plugins) {
    deps.window = context.plugins->Find<toolkit::WindowManager>(toolkit::WindowManager::kName);
    deps.webViews = context.plugins->Find<toolkit::WebViewFactory>(toolkit::WebViewFactory::kName);
    deps.launcher = context.plugins->Find<toolkit::UrlLauncher>(toolkit::UrlLauncher::kName);
    deps.tray = context.plugins->Find<toolkit::Tray>(toolkit::Tray::kName);
    deps.links = context.plugins->Find<toolkit::DeepLinks>(toolkit::DeepLinks::kName);
  }
  if (context.assetsPath) deps.assetsDir = QString::fromUtf8(context.assetsPath);
  for (int i = 0; i < context.argc && context.argv; ++i)
    deps.arguments.append(QString::fromUtf8(context.argv[i]));
  return deps;
}

}  // namespace

VpnApp::VpnApp(const TobrelquinAppContext& context, QWidget* parent)
    : VpnApp(DepsFromContext(context), parent) {}

VpnApp::VpnApp(Deps deps, QWidget* parent) : QWidget(parent), _deps(std::move(deps)) {
  setObjectName("vpnApp");
  // One store for the whole app: the language, the tutorial mark and the controller's values.
  _preferences = _deps.dependencies.preferences;
  // The first store found wins: the one in dependencies, then the controller's, then the standard
  // one. Both sides are then given that same store, so neither works on a separate copy of the
  // settings.
  if (!_preferences) _preferences = _deps.controller.preferences;
  if (!_preferences) _preferences = PreferencesStore::standard();
  _deps.dependencies.preferences = _preferences;
  _deps.controller.preferences = _preferences;
  if (!_deps.controller.scheduler) _deps.controller.scheduler = _deps.dependencies.scheduler;

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  _navigator = new Navigator(this);
  layout->addWidget(_navigator);
  _shell = new QStackedWidget;
  _shell->setObjectName("rootShell");
  _navigator->setRoot(_shell);

  // Progress page: shown until the controller exists.
  _progress = new QWidget;
  _progress->setObjectName("rootProgress");
  auto* progressLayout = new QVBoxLayout(_progress);
  auto* ring = new QProgressBar(_progress);
  // An empty range makes Qt show a busy indicator instead of a percentage.
  ring->setRange(0, 0);
  ring->setTextVisible(false);
  progressLayout->addStretch();
  progressLayout->addWidget(ring, 0, Qt::AlignCenter);
  progressLayout->addStretch();
  _shell->addWidget(_progress);
  _showPage(_progress);

  // Comes last because it runs _rebuild, which needs the stack and the progress page in place.
  _rootStart();
}

VpnApp::~VpnApp() {
  // From here on _rebuild returns at once, so a late signal cannot build pages during the
  // teardown.
  _mounted = false;
  _trayTimer.reset();
  if (_trayService) _trayService->dispose();
  _trayService.reset();
  if (_linkSubscription && _deps.links) _deps.links->Unsubscribe(*_linkSubscription);
  if (_deps.window && _windowListener) _deps.window->RemoveListener(_windowListener);
  if (_localeController) _localeController->disconnect(this);
  // Spelled with QObject:: so that this is the signal disconnect even if the controller has a
  // method of the same name. It stops notifications sent during dispose from reaching this
  // half-torn-down widget.
  if (_controller) _controller->QObject::disconnect(this);
  // A dialog closed by the teardown below must not reach the controller any more.
  delete _dialogTriggers;
  _dialogTriggers = nullptr;
  // The pages hold the controller, so they go before it; the controller holds references into
  // the dependencies, so it goes before them.
  delete _navigator;
  _navigator = nullptr;
  if (_controller) _controller->dispose();
  if (_dependencies) _dependencies->dispose();
  _controller.reset();
  _dependencies.reset();
  _localeController.reset();
}

void VpnApp::_rootStart() {
  // Has to precede _onLocaleChanged, whose _rebuild does nothing while this is false.
  _mounted = true;
  _localePreferences = std::make_unique<PreferencesLocaleStore>(_preferences);
  _localeController = std::make_unique<LocaleController>(*_localePreferences, AppLocale::zh);
  connect(_localeController.get(), &LocaleController::changed, this, &VpnApp::_onLocaleChanged);
  // Called by hand so that the window title and texts match the initial language before the stored
  // one is loaded.
  _onLocaleChanged();
  _initAsync();
  if (_deps.window) {
    // Closing only reports a close event from now on; the shell decides what it means.
    _windowListener = _deps.window->AddListener([self = QPointer<VpnApp>(this)](auto event) {
      if (!self) return;
      if (event == toolkit::WindowManager::Event::kClose) self->handleWindowClose();
      if (event == toolkit::WindowManager::Event::kFocus ||
          event == toolkit::WindowManager::Event::kRestore)
        self->handleWindowFocus();
    });
    _deps.window->SetPreventClose(true);
  }
}

// The root can be destroyed during any wait, so self is tested after each co_await before a member
// is used. If building the dependencies throws, the function ends with no controller, and _rebuild
// keeps showing the progress page.
QCoro::Task<void> VpnApp::_initAsync() {
  QPointer<VpnApp> self(this);
  co_await _localeController->load();
  if (!self) co_return;

  std::unique_ptr<AppDependencies> dependencies;
  try {
    AppDependencies::Deps deps = _deps.dependencies;
    dependencies = co_await AppDependencies::build(std::move(deps));
  } catch (const std::exception& e) {
    // The progress page stays: there is nothing the window could show without a controller.
    DevLog("VpnApp", QStringLiteral("dependencies failed: ") + QString::fromUtf8(e.what()));
    co_return;
  }
  if (!self) {
    // The root's destructor never saw this object, which was still local, so disposing of it falls
    // to the coroutine.
    dependencies->dispose();
    co_return;
  }
  _dependencies = std::move(dependencies);
  _controller = std::make_unique<AppController>(*_dependencies->repository, *_dependencies->vpn,
                                                _deps.controller);
  // Language changes up to now found no controller to tell, so it gets the current language here.
  _syncLocale();
  // The language listener has been on since the root start.
  _initDeepLinks();

  bool seen = false;
  try {
    // A missing or unreadable mark counts as not seen. This is settled before the next co_await,
    // because a language change during that wait already runs _rebuild with a controller present.
    seen = _preferences->getBool(kTutorialSeenKey).value_or(false);
  } catch (const std::exception& e) {
    DevLog("VpnApp", QStringLiteral("tutorial mark unreadable: ") + QString::fromUtf8(e.what()));
  }
  _showTutorial = !seen;

  co_await _checkExternalControlPrompt();
  if (!self || !_mounted) co_return;
  // The first build is explicit, since the connections below only bring later changes.
  _rebuild();
  connect(_controller.get(), &AppController::changed, this, &VpnApp::_rebuild);
  connect(_controller.get(), &AppController::changed, this, &VpnApp::_onControllerChangedShell);
  _startOfficial();

  co_await _initTray();
  if (!self || !_mounted) co_return;
  // A task of its own, beside the user.
  _runAutoConnect(_deps.arguments);
}

const AppStrings& VpnApp::strings() const {
  return AppStrings::forLocale(_localeController->appLocale());
}

void VpnApp::_syncLocale() {
  // The pages read the controller's language when it notifies.
  if (_controller) _controller->setLocale(_localeController->appLocale());
}

// The library-wide language settings and the controller are updated before _rebuild, so pages
// built or relabelled there already use the new language.
void VpnApp::_onLocaleChanged() {
  KitStrings::setLanguage(AppLocaleLabel::name(_localeController->appLocale()));
  QLocale::setDefault(_localeController->locale());
  setWindowTitle(strings().appTitle());
  _syncLocale();
  _rebuild();
}

// Picks the page by priority: progress without a controller, then the tutorial, then the
// add-service page, then the home. It runs on every controller notification, so it reuses a page
// that still fits. On a first run with no services the user sees the tutorial, then the
// add-service page, then the home once a service exists. Returning early at the tutorial also
// holds back the prompts and dialogs further down.
void VpnApp::_rebuild() {
  if (!_mounted) return;
  if (!_controller) {
    _showPage(_progress);
    return;
  }
  if (_showTutorial) {
    _rebuildTutorial();
    _showPage(_tutorial);
    return;
  }
  if (_tutorial) _dropPage(_tutorial);
  _tutorial = nullptr;
  _tutorialShows.reset();
  _maybeShowExternalControlDialog();
  // With no services this page stays whatever _addingService says; with some, the flag alone keeps
  // it open until its callback clears it. The home is not dropped meanwhile, so its tabs survive.
  if (_controller->services().isEmpty() || _addingService) {
    if (!_addService) {
      _addService = new AddServicePage(*_controller, [this] {
        _addingService = false;
        _rebuild();
      });
      _addService->setObjectName("rootAddService");
      _shell->addWidget(_addService);
    }
    _showPage(_addService);
    return;
  }
  if (_addService) _dropPage(_addService);
  _addService = nullptr;
  if (!_home) _home = _buildHome();
  _relabelHome();
  _showPage(_home);
  _maybeShowHomeDialogs();
}

// An overlay's texts are fixed when it is built, so it is replaced when the step or the language
// differs from _tutorialShows. A notification that changes neither leaves the visible page alone.
void VpnApp::_rebuildTutorial() {
  const auto shows = std::make_pair(_tutorialStep, _localeController->appLocale());
  if (_tutorial && _tutorialShows == shows) return;
  if (_tutorial) _dropPage(_tutorial);
  _tutorial = nullptr;
  const int step = _tutorialStep;
  _tutorial = new TutorialOverlay(
      step, strings(),
      [this, step] {
        // The captured step is the page's own, not the current _tutorialStep: 0 leads to 1, 1 to
        // 2, and 2 ends the tutorial. A repeated call from a page on its way out therefore cannot
        // skip a step.
        if (step > 1) {
          _dismissTutorial();
        } else {
          _tutorialStep = step + 1;
          _rebuild();
        }
      },
      [this] { _dismissTutorial(); });
  _tutorial->setObjectName("rootTutorial");
  _tutorialShows = shows;
  _shell->addWidget(_tutorial);
}

// The tutorial leaves the window before the mark is written, so a failing store does not hold the
// user up; it only means the tutorial shows again at the next start. Nothing is awaited, so the
// work is done when the call returns.
QCoro::Task<void> VpnApp::_dismissTutorial() {
  _showTutorial = false;
  _rebuild();
  try {
    _preferences->setBool(kTutorialSeenKey, true);
  } catch (const std::exception& e) {
    DevLog("VpnApp", QStringLiteral("tutorial mark not stored: ") + QString::fromUtf8(e.what()));
  }
  co_return;
}

void VpnApp::_showAddService() {
  _addingService = true;
  _rebuild();
}

QWidget* VpnApp::_buildHome() {
  auto* home = new QWidget;
  home->setObjectName("rootHome");
  auto* layout = new QVBoxLayout(home);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // All three pages live as long as the home; only the selected one is visible.
  _tabs = new QStackedWidget(home);
  _tabs->setObjectName("rootTabs");
  // Pages and bar destinations must be added in the same order, because one index selects both:
  // connect 0, zelmo 1, settings 2.
  _tabs->addWidget(new ConnectPage(*_controller, [this] { _showAddService(); }, _deps.webViews,
                                   _deps.assetsDir));
  _tabs->addWidget(new ZelmoPage(*_controller, _deps.webViews, _deps.launcher));
  _tabs->addWidget(
      new SettingsPage(*_controller, *_localeController, _deps.webViews, _deps.launcher));
  layout->addWidget(_tabs, 1);
  _navBar = new BottomNavBar(home);
  _navBar->setObjectName("rootNavBar");
  const AppStrings& s = strings();
  _navBar->addDestination(Icon::kVpnLock, s.navConnect());
  _navBar->addDestination(Icon::kWeb, s.navZelmo());
  _navBar->addDestination(Icon::kSettings, s.navSettings());
  connect(_navBar, &BottomNavBar::destinationSelected, this, &VpnApp::_selectTab);
  layout->addWidget(_navBar);
  _shell->addWidget(home);
  return home;
}

// Runs on each build of the home, so language, message count and tab are brought up to date
// together. _tabIndex is the source for both the bar and the page stack; with three push messages,
// destination 2 gets the badge 3.
void VpnApp::_relabelHome() {
  if (!_home) return;
  const AppStrings& s = strings();
  _navBar->setLabel(0, s.navConnect());
  _navBar->setLabel(1, s.navZelmo());
  _navBar->setLabel(2, s.navSettings());
  _navBar->setBadge(2, static_cast<int>(_controller->pushMessages().size()));
  _navBar->setCurrentIndex(_tabIndex);
  _tabs->setCurrentIndex(_tabIndex);
}

void VpnApp::_selectTab(int index) {
  _tabIndex = index;
  _rebuild();
}

void VpnApp::_dropPage(QWidget* page) {
  // Often left from inside its own button's handler: it goes once the event is done.
  _shell->removeWidget(page);
  // Removing a page from a QStackedWidget leaves it a child of the stack, so it is hidden until
  // its deletion. Callers clear their pointer as well, or _rebuild would reuse a page about to go.
  page->hide();
  page->deleteLater();
}

QString VpnApp::currentPageName() const {
  QWidget* page = _shell->currentWidget();
  return page ? page->objectName() : QString();
}

void VpnApp::_showPage(QWidget* page) {
  _shell->setCurrentWidget(page);
  // The page the root shows, for whoever follows the developer log.
  if (page->objectName() != _loggedPage) {
    _loggedPage = page->objectName();
    DevLog("VpnApp", "shown: " + _loggedPage);
  }
}

// Returns 2 when the host gives no view or a view without a layout. Adding the widget to the
// layout makes it a child of the view, which then owns it and deletes it with itself.
int StartVpnApp(const TobrelquinAppContext& context) {
  if (!context.view || !context.view->layout()) return 2;
  // The host leaves Qt's own look; every page of the app is drawn on the app's theme.
  theme::applyToApplication();
  context.view->layout()->addWidget(new VpnApp(context));
  return 0;
}
