// The app's root: everything it builds at start, and what the window shows (the progress page,
// the first-run tutorial, the add-service page or the home with its three tabs).
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QStringList>
#include <QUrl>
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
class OverlayDialog;
class PreferencesStore;
class QStackedWidget;
class TrayFramePainter;
class TrayService;
class TutorialOverlay;
class AppTimer;

namespace toolkit {
class DeepLinks;
class Tray;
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

    // The shell's outside events (vpn_app_shell.cpp).
    toolkit::Tray* tray = nullptr;
    toolkit::DeepLinks* links = nullptr;
    // Draws the breathing tray icon; null: the Qt painter.
    TrayFramePainter* trayPainter = nullptr;
    // data/assets beside the executable; where the tray's breathing folder goes (empty: the
    // system's temporary folder).
    QString assetsDir;
    QString trayTempDir;
    // The launch auto-connect's flag file; none: auto_connect.flag beside the executable.
    std::optional<QString> autoConnectFlagPath;
    // Reads an environment variable (none when unset); null: the process's environment.
    std::function<std::optional<QString>(const char*)> environment;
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

  // ---- Outside events: tray, deep links, external-control prompt, auto-connect, exit
  // (vpn_app_shell.cpp) ----
  static constexpr char kExternalControlPromptedKey[] = "external_control_prompted";
  TrayService* trayService() const { return _trayService.get(); }
  QCoro::Task<void> _onTrayAction(QString key);
  void _handleLink(std::optional<QUrl> link);
  QCoro::Task<void> _runAutoConnect(QStringList arguments);
  QString _autoConnectFlagPath() const;
  // The start-up arguments as the debug log shows them: "[a, b]", every query value of a link
  // replaced by "***".
  static QString _argumentsForLog(const QStringList& arguments);
  // The auto-connect's readiness wait: checks and the sleep between them.
  static constexpr int kAutoConnectChecks = 200;
  static constexpr int kAutoConnectSleepMs = 500;
  static constexpr int kAutoConnectHandoffSleepMs = 100;

 private:
  QCoro::Task<void> _initTray();
  void _pushTrayState();
  void _initDeepLinks();
  void _handleStartupLinkWhenLoaded();
  QCoro::Task<void> _checkExternalControlPrompt();
  void _maybeShowExternalControlDialog();
  // Hides the window to the tray once per connection when the toggle asks for it.
  void _onControllerChangedShell();
  void _appendAutoConnectDebug(const QString& text) const;
  std::optional<QString> _environment(const char* name) const;
  Scheduler& _scheduler() const;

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
  QPointer<OverlayDialog> _closeDialog;  // the close question while it is open
  QStackedWidget* _shell = nullptr;
  QWidget* _progress = nullptr;
  QPointer<TutorialOverlay> _tutorial;
  std::optional<std::pair<int, AppLocale>> _tutorialShows;  // step and language of _tutorial
  QPointer<AddServicePage> _addService;
  QWidget* _home = nullptr;

  // The shell's outside events.
  std::unique_ptr<TrayService> _trayService;
  std::unique_ptr<TrayFramePainter> _ownTrayPainter;
  std::unique_ptr<AppTimer> _trayTimer;
  std::optional<int> _linkSubscription;
  // The link the process started with, held until the controller's start-up load is over.
  std::optional<QUrl> _startupLink;
  bool _externalControlPromptPending = false;
  std::optional<VpnStatus> _lastStatus;
  bool _hiddenForConnection = false;
  QStackedWidget* _tabs = nullptr;
  BottomNavBar* _navBar = nullptr;
  QString _loggedPage;

  AppDialogTriggers* _dialogTriggers = nullptr;  // a child; made with the controller
  bool _wasActive = false;                       // the app has been in the foreground
};

// Puts the root into the host's view; 0 when the app has started.
int StartVpnApp(const TobrelquinAppContext& context);
