// The app's root: everything it builds at start, and what the window shows (the progress page,
// the first-run tutorial, the add-service page or the home with its three tabs).
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/i18n/app_strings.h"
#include "app/core/state/app_controller.h"
#include "app/core/state/app_dependencies.h"

struct TobrelquinAppContext;
class AddServicePage;
class AppDialogTriggers;
class BottomNavBar;
class LocaleController;
class LocalePreferences;
class Navigator;
class PreferencesStore;
class QStackedWidget;
class TutorialOverlay;

namespace toolkit {
class UrlLauncher;
class WebViewFactory;
class WindowManager;
}  // namespace toolkit

class VpnApp : public QWidget {
  Q_OBJECT
 public:
  struct Deps {
    toolkit::WindowManager* window = nullptr;
    toolkit::WebViewFactory* webViews = nullptr;
    toolkit::UrlLauncher* launcher = nullptr;
    // The channel, the stores and the clock; a null preferences store is the user's, and the
    // same store is handed to the controller.
    AppDependencies::Deps dependencies;
    AppController::Deps controller;
    // The host's start-up arguments after the program path.
    QStringList arguments;
    // Ends the app with a code through Qt's event loop, so the host's teardown runs; null:
    // QCoreApplication::exit.
    std::function<void(int)> exitApp;
  };

  explicit VpnApp(const TobrelquinAppContext& context, QWidget* parent = nullptr);
  explicit VpnApp(Deps deps, QWidget* parent = nullptr);
  ~VpnApp() override;

  static constexpr char kTutorialSeenKey[] = "tutorial_seen";

  AppController* controller() const { return _controller.get(); }
  LocaleController& localeController() const { return *_localeController; }
  Navigator* navigator() const { return _navigator; }
  // The object name of the page the window shows now.
  QString currentPageName() const;
  int tabIndex() const { return _tabIndex; }
  const AppStrings& strings() const;

  void _showAddService();
  // The window's close button: asks first while connected, disconnects first while a
  // connection is being made or ended.
  QCoro::Task<void> handleWindowClose();
  QCoro::Task<void> _dismissTutorial();

 private:
  void _rootStart();
  QCoro::Task<void> _initAsync();
  void _syncLocale();
  void _onLocaleChanged();
  // Puts the page the state asks for into the window.
  void _rebuild();
  void _rebuildTutorial();
  QWidget* _buildHome();
  void _relabelHome();
  void _selectTab(int index);
  void _showPage(QWidget* page);
  void _dropPage(QWidget* page);
  void _cleanupBeforeExit();
  void _exit();

 public:
  // Official notices, the version check and their dialogs (vpn_app_official.cpp).
  // The window's focus and restore events, and the app coming back to the foreground.
  void handleWindowFocus();
  void _maybeShowUpdateDialog(QWidget* context);
  void _maybeShowForceNotice(QWidget* context);

 private:
  // Start-up step: the official start-up tasks, then the forced notice; also starts
  // following the app's lifecycle. Called once the controller exists.
  void _startOfficial();
  QCoro::Task<void> _runOfficialStartup();
  // Version check and forced notice on each controller notification.
  void _onControllerChangedOfficial();
  void _scheduleOfficialNoticesResume();
  static QCoro::Task<void> _refreshOfficialNoticesOnResume(QPointer<VpnApp> self);
  // Both dialogs, from every build of the tabbed home.
  void _maybeShowHomeDialogs();
  AppDialogTriggers& _triggers();

  Deps _deps;
  std::shared_ptr<PreferencesStore> _preferences;
  std::unique_ptr<LocalePreferences> _localePreferences;
  std::unique_ptr<LocaleController> _localeController;
  std::unique_ptr<AppDependencies> _dependencies;
  std::unique_ptr<AppController> _controller;
  int _windowListener = 0;
  bool _mounted = false;

  int _tabIndex = 0;
  bool _showTutorial = false;
  int _tutorialStep = 0;
  bool _addingService = false;

  Navigator* _navigator = nullptr;
  QStackedWidget* _shell = nullptr;
  QWidget* _progress = nullptr;
  QPointer<TutorialOverlay> _tutorial;
  std::optional<std::pair<int, AppLocale>> _tutorialShows;  // step and language of _tutorial
  QPointer<AddServicePage> _addService;
  QWidget* _home = nullptr;
  QStackedWidget* _tabs = nullptr;
  BottomNavBar* _navBar = nullptr;
  QString _loggedPage;

  AppDialogTriggers* _dialogTriggers = nullptr;  // a child; made with the controller
  bool _wasActive = false;                       // the app has been in the foreground
};

// Puts the root into the host's view; 0 when the app has started.
int StartVpnApp(const TobrelquinAppContext& context);
