// The app's one central state object. Screens, the tray and the shell read its state through
// const accessors, change it only through its operations, and refresh on changed(), which fires
// once per notification. It is a facade over its parts, each owning its own state (the session,
// saved services, sign-in, nodes, notices, toggles, split routes, logs, the connect flow, the
// host's connection and the session's supervision); its own operations live beside this file,
// one file per concern. Each operation catches its own errors and records a user text in
// errorMessage rather than throwing at the screens.
//
// After dispose() nothing of the controller runs any more: its timers are stopped, the status
// listener and the screens' listeners are gone, and operations still waiting end quietly.
#pragma once

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/i18n/app_strings.h"
#include "app/core/models/auth_models.h"
#include "app/core/models/model_enums.h"
#include "app/core/models/official_notice.h"
#include "app/core/models/split_route.h"
#include "app/core/models/vpn_models.h"
#include "app/core/models/vpn_status.h"
#include "app/core/state/app_error.h"
#include "app/core/state/connect_flow.h"
#include "app/core/state/connection_watch.h"
#include "app/core/state/logs.h"
#include "app/core/state/nodes.h"
#include "app/core/state/notices.h"
#include "app/core/state/saved_services.h"
#include "app/core/state/session.h"
#include "app/core/state/session_watch.h"
#include "app/core/state/sign_in.h"
#include "app/core/state/split_routes.h"
#include "app/core/state/toggles.h"
#include "app/core/utils/ordered_text_set.h"
#include "app/core/utils/app_debug_log.h"
#include "app/core/utils/scheduler.h"
#include "app/core/utils/session_log.h"
#include <QCoro/QCoroTask>

class BackendRepository;
class OfficialApiService;
class PreferencesStore;
class SecureStore;
class VpnService;

class AppController : public QObject {
  Q_OBJECT

 public:
  struct Deps {
    std::shared_ptr<PreferencesStore> preferences;  // null: the user's store
    std::shared_ptr<SecureStore> secureStore;       // null: the user's store
    Scheduler* scheduler = nullptr;                 // null: Scheduler::system()
    std::optional<QString> appDebugLogPath = std::nullopt;  // none: app_debug.log beside the exe
    std::optional<QString> vpnDebugLogPath = std::nullopt;  // none: the host's, beside it
    // Whether the internet is reachable at all before an address check; null: a lookup of the
    // probe host with the system resolver.
    std::function<QCoro::Task<bool>()> internetProbe = nullptr;
    QString routeTableCacheFolder = QString();  // empty: the user's cache folder
    // The official API; null: one on the build's official address, none when that is blank.
    std::shared_ptr<OfficialApiService> officialApi = nullptr;
  };

  AppController(BackendRepository& repository, VpnService& vpn);
  AppController(BackendRepository& repository, VpnService& vpn, Deps deps);
  ~AppController() override;

  void dispose();
  bool isDisposed() const { return _disposed; }

  // The text table of locale.
  const AppStrings& _s() const;
  // "windows/" and the operating system's name and version (the services switch on the prefix).
  QString _deviceInfo() const;

  // Logs (app_controller_logs.cpp). The caller of an append notifies.
  void _appendSessionLog(const QString& text);
  void _appendAppDebug(const QString& text) const;
  // The log report: state, session events, the host log's tail; no secret in it.
  QString _collectLogContent() const;
  // Sends the report to the signed-in service; serviceAddress goes into the domain header only.
  QCoro::Task<void> uploadLog(std::optional<QString> serviceAddress = std::nullopt);
  void clearLog();
  // Forgets the last upload's outcome without notifying: the upload screen does it as it opens.
  void clearLogUploadResult() { _logs.clearLogUploadResult(); }

  // Official notices and the version check (app_controller_notices.cpp).
  QCoro::Task<void> runOfficialStartupTasks();
  QCoro::Task<void> refreshOfficialNotices();
  QCoro::Task<void> refreshOfficialNoticesOnResume();
  QCoro::Task<void> clearPendingForceNotice();
  QList<OfficialNotice> visibleOfficialNotices() const { return _notices.visible(); }
  int officialNoticesUnreadCount() const { return _notices.unreadCount(); }
  bool isOfficialNoticeRead(const QString& id) const { return _notices.isRead(id); }
  QCoro::Task<void> markOfficialNoticesRead(QStringList ids);
  QCoro::Task<void> dismissOfficialNotices(QStringList ids);
  QCoro::Task<void> dismissAllVisibleOfficialNotices();
  QCoro::Task<void> checkVersion();

  QCoro::Task<void> setSplitRoutingEnabled(bool value);
  QCoro::Task<void> setExternalControlEnabled(bool value);
  QCoro::Task<void> setMinimizeToTrayOnConnect(bool value);
  QCoro::Task<void> setAutoConnectOnLaunch(bool value);

  // ---- Sign-in (app_controller_login.cpp; candidates, address check and errors in SignIn) ----
  // Never raises; why it failed is in errorMessage and addServiceErrorKind. One it overtook
  // leaves those to the operation that came first.
  QCoro::Task<SignInOutcome> login(QString serviceAddress, QString password, QString username);
  // An error text, or none when the address is usable. Sets addServiceErrorKind only.
  QCoro::Task<std::optional<QString>> resolveServiceAddress(QString address);
  QString userFacingErrorMessage(const AppError& error) const;
  void clearTransientLoginError();
  std::optional<QMap<QString, QString>> embedBearerHeaders() const;
  bool loggedIn() const { return !_session.accessToken().isEmpty(); }

  void _applySession(const LoginSession& session, QString apiBase);

  // ---- Saved services (app_controller_services.cpp, app_controller_switch.cpp) ----
  std::optional<ServiceEntry> activeService() const;
  QCoro::Task<std::optional<QString>> getSavedPassword(QString id);
  // Raises only when the password cannot be stored.
  QCoro::Task<void> saveCurrentAsService(QString apiBase);
  // Raises only when a new password cannot be stored.
  QCoro::Task<bool> updateServiceCredentials(QString newPassword, QString newUsername,
                                             QString serviceId,
                                             std::optional<QString> newServerName = std::nullopt);
  bool isDuplicateService(const QString& address, const QString& username,
                          const std::optional<QString>& excludeServiceId = std::nullopt) const {
    return indexOfDuplicateService(address, username, excludeServiceId).has_value();
  }
  std::optional<int> indexOfDuplicateService(const QString& address, const QString& username,
                                             const std::optional<QString>& excludeId) const {
    return _savedServices.indexOfDuplicateService(address, username, excludeId);
  }
  std::optional<ServiceEntry> findServiceByUrl(const QString& address) const {
    return _savedServices.findServiceByUrl(address);
  }
  QCoro::Task<void> switchService(QString serviceId);
  QCoro::Task<void> removeService(QString serviceId);
  bool isDeleteOnlyService(const ServiceEntry& entry) const {
    return _savedServices.isDeleteOnlyService(entry);
  }
  void setPendingZuUrl(const QString& address);
  // True once the saved services, the toggles and the silent sign-in they allow have all been
  // loaded at start, whatever their outcome; notified when it turns true.
  bool startupLoadDone() const { return _startupStepsLeft == 0; }

  // ---- Node and protocol choice (app_controller_nodes.cpp) ----
  QList<ZuNode> availableNodes() const;
  QList<VpnProtocol> availableProtocolsForNode() const;
  void selectNode(const ZuNode& node);
  // A remembered node is being put back after a sign-in (the choice is not final yet).
  bool isRestoringRememberedNode() const { return _nodes.isRestoring(); }
  QCoro::Task<void> _rememberLastNode(ZuNode node);
  std::optional<QString> _lastNodeMapEntryKey() const;

  // ---- Connect and disconnect (ConnectFlow; the host's state in ConnectionWatch) ----
  // Never raise; the outcome is in status, errorMessage and the session log.
  QCoro::Task<void> connect() { return _connectFlow.connect(); }
  QCoro::Task<void> disconnect() { return _connectFlow.disconnect(); }
  void armUiDisconnectGuard(int ms = ConnectionWatch::kUiDisconnectGuardMs) {
    _connection.armUiDisconnectGuard(ms);
  }
  bool isUiDisconnectGuarded() { return _connection.isUiDisconnectGuarded(); }
  QCoro::Task<bool> consumePendingConnectAfterElevate() {
    return _connectFlow.consumePendingConnectAfterElevate();
  }

  // ---- Session supervision (SessionWatch) ----
  void consumeSessionPreemptDialog() { _sessionWatch.consumeSessionPreemptDialog(); }

  // The language of the texts the controller writes, copied from the locale controller.
  void setLocale(AppLocale locale);

  // ---- Split routing (app_controller_split_routing.cpp; the toggle is with the others) ----
  // None on success, else the user text of the failure.
  std::optional<QString> addSplitRoute(const QString& target, const QString& name);
  void removeSplitRoute(const QString& target);

  // The state, read-only: screens and the tray read it here and change it only through the
  // operations above, each of which notifies (unless it says otherwise).
  VpnService& vpn() const { return _vpn; }
  BackendRepository& repository() const { return _repository; }
  const std::shared_ptr<OfficialApiService>& officialApi() const { return _officialApi; }
  const QList<OfficialNotice>& officialNotices() const { return _notices.officialNotices(); }
  const std::optional<OfficialNotice>& pendingForceNotice() const {
    return _notices.pendingForceNotice();
  }
  const OrderedTextSet& forceShownNoticeIds() const { return _notices.forceShownNoticeIds(); }
  bool noticeStateLoaded() const { return _notices.noticeStateLoaded(); }
  const OrderedTextSet& servicesMissingPassword() const {
    return _savedServices.servicesMissingPassword();
  }
  const QMetaObject::Connection& statusSubscription() const {
    return _connection.statusSubscription();
  }
  const std::unique_ptr<AppTimer>& heartbeatTimer() const { return _sessionWatch.heartbeatTimer(); }
  const std::unique_ptr<AppTimer>& connectWatchdog() const { return _connection.connectWatchdog(); }
  int heartbeatFailures() const { return _sessionWatch.heartbeatFailures(); }
  bool showSessionPreemptDialog() const { return _sessionWatch.showSessionPreemptDialog(); }
  bool sessionKicked() const { return _sessionWatch.sessionKicked(); }
  AppLocale locale() const { return _locale; }
  const QString& portalUrl() const { return _session.portalUrl(); }
  const QString& username() const { return _session.username(); }
  const QString& accessToken() const { return _session.accessToken(); }
  const QString& sessionId() const { return _session.sessionId(); }
  const QString& password() const { return _session.password(); }
  const std::optional<ZuInfo>& zuInfo() const { return _session.zuInfo(); }
  const std::optional<UserConfig>& userConfig() const { return _session.userConfig(); }
  const std::optional<ZuNode>& selectedNode() const { return _session.selectedNode(); }
  VpnProtocol selectedProtocol() const { return _nodes.selectedProtocol(); }
  const std::optional<NetworkConfig>& networkConfig() const { return _session.networkConfig(); }
  double routeDownloadProgress() const { return _connectFlow.routeDownloadProgress(); }
  VpnStatus status() const { return _connection.status(); }
  const std::optional<QString>& dataTransport() const { return _connection.dataTransport(); }
  const std::unique_ptr<AppTimer>& transportPollTimer() const {
    return _connection.transportPollTimer();
  }
  const std::optional<QDateTime>& connectedAt() const { return _connection.connectedAt(); }
  const QList<PushMessage>& pushMessages() const { return _sessionWatch.pushMessages(); }
  const QList<SplitRoute>& splitRoutes() const { return _splitRoutes.routes(); }
  const std::optional<QString>& errorMessage() const { return _errorMessage; }
  AddServiceErrorKind addServiceErrorKind() const { return _signIn.addServiceErrorKind(); }
  const SessionLog& sessionLog() const { return _logs.sessionLog(); }
  bool isBusy() const { return _isBusy; }
  bool isSwitching() const { return _isSwitching; }
  int switchGeneration() const { return _switchGeneration; }
  bool isAutoLoggingIn() const { return _signIn.isAutoLoggingIn(); }
  bool isUploadingLog() const { return _logs.isUploadingLog(); }
  const std::optional<QString>& logUploadResult() const { return _logs.logUploadResult(); }
  const QList<ServiceEntry>& services() const { return _savedServices.services(); }
  bool splitRoutingEnabled() const { return _toggles.splitRoutingEnabled(); }
  bool externalControlEnabled() const { return _toggles.externalControlEnabled(); }
  bool minimizeToTrayOnConnect() const { return _toggles.minimizeToTrayOnConnect(); }
  bool autoConnectOnLaunch() const { return _toggles.autoConnectOnLaunch(); }
  const QString& pendingZuUrl() const { return _pendingZuUrl; }
  const std::optional<VersionInfo>& versionInfo() const { return _notices.versionInfo(); }
  bool versionChecked() const { return _notices.versionChecked(); }
  const std::optional<qint64>& autoSelectedNodeId() const { return _session.autoSelectedNodeId(); }
  const std::optional<QDateTime>& lastNoticesFetchAt() const {
    return _notices.lastNoticesFetchAt();
  }
  const QString& sessionApiBase() const { return _session.apiBase(); }

 signals:
  void changed();

 private:
  friend struct AppControllerTestAccess;

  // One notification: every listener, synchronously. Nothing after dispose.
  void _notify();
  // True while the controller a coroutine resumed into still exists and is not disposed; every
  // operation checks it after each await.
  static bool _alive(const QPointer<AppController>& self) { return self && !self->_disposed; }

  // Started by the constructor, not awaited.
  QCoro::Task<void> _loadServices();
  QCoro::Task<void> _loadToggles();

  QString _readVpnDebugLogTail() const;
  QString _vpnDebugLogPath() const { return _logs.vpnDebugLogPath(); }
  QCoro::Task<void> _loadPostLoginNetworkConfig();
  // The silent sign-in at start: the active saved service with its stored password.
  QCoro::Task<void> _tryAutoLogin();
  // Node choice, network configuration, progress and the session's lists back to their start.
  void _resetSession();

  Scheduler& _scheduler;
  std::shared_ptr<PreferencesStore> _preferences;
  std::shared_ptr<SecureStore> _secureStore;
  Logs _logs;

  // Up to attempts tries, a little longer apart each time; the list stays as it was when all
  // fail. Raises only when the stored notice ids cannot be read.
  QCoro::Task<void> _fetchOfficialNoticesInternal(int attempts, QString reason);
  std::unique_ptr<AppTimer> _noticesRetryTimer;

  // Sets one toggle, notifies, then stores it.
  QCoro::Task<void> _setToggle(Toggles::Toggle toggle, bool value);

  // The session as a sign-in holds it, and put back, its API base bound again.
  Session _holdSession() const { return _session; }
  void _putBackSession(const Session& held);
  // The host's disconnect, its failure ignored; the channel client gives up after 2 s itself.
  QCoro::Task<void> _disconnectQuietly();
  // The error the screens show; none clears it.
  void _setError(std::optional<QString> text) { _errorMessage = std::move(text); }
  // Keeps a valid node chosen when the nodes on offer change, picking the first and then the
  // remembered one when there is none.
  void _autoSelectSingleNode();
  QCoro::Task<void> _restoreRememberedNode();
  QCoro::Task<void> _removeStaleNodeEntry(ZuNode stale);
  // Which saved services have no password, from the secure store.
  QCoro::Task<void> _refreshMissingPasswordCache();
  QCoro::Task<bool> _probeInternet();

  std::function<QCoro::Task<bool>()> _internetProbe;
  QString _routeTableCacheFolder;

  // Sets isBusy for an operation and returns its take; a connect frees it at its end only if
  // nothing took it since (take is the last one), a disconnect frees it in any case (none).
  int _takeBusy();
  void _freeBusy(std::optional<int> take = std::nullopt);
  int _busyTakes = 0;
  // Makes another session current and ends the connect that runs.
  void _newSession();

  // The start-up loads still running: the saved services with the silent sign-in, the toggles.
  int _startupStepsLeft = 2;
  void _startupStepDone();

  bool _disposed = false;

  // The controller's own fields and its parts, in the order they are built.
  VpnService& _vpn;
  BackendRepository& _repository;
  std::shared_ptr<OfficialApiService> _officialApi;  // none unless the official API is built in
  Notices _notices;
  AppLocale _locale = AppLocale::zh;
  SplitRoutes _splitRoutes;
  std::optional<QString> _errorMessage;
  bool _isBusy = false;
  bool _isSwitching = false;
  int _switchGeneration = 0;
  SavedServices _savedServices;
  Toggles _toggles;
  Nodes _nodes;
  SignIn _signIn;
  QString _pendingZuUrl;
  // The signed-in session; its number is raised by every sign-in, switch, removal of the
  // active service and session end.
  Session _session;
  // The host's connection as shown, the session's supervision while it is up, and the connect
  // and disconnect that change it; built after the parts they use.
  ConnectionWatch _connection;
  SessionWatch _sessionWatch;
  ConnectFlow _connectFlow;
};
