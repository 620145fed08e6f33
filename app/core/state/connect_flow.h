// The connect and the disconnect the user asks for. A connect runs its steps in turn, from the
// elevation query to the applied configuration, each a function of its own that checks after
// its await that the run still stands: the watchdog, a disconnect and another session each end
// it at its next step, and the run then ends as its stop says. A run takes its session's
// credentials, node and API base once at its start.
#pragma once

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/models/auth_models.h"
#include "app/core/models/model_enums.h"
#include "app/core/models/vpn_models.h"
#include "app/core/utils/scheduler.h"

class AppStrings;
class BackendRepository;
class ConnectionWatch;
class Logs;
class Nodes;
class PreferencesStore;
class Session;
class Toggles;
class VpnService;

class ConnectFlow {
 public:
  // What the flow asks of the controller that owns it.
  struct Hooks {
    // The controller still exists and is not disposed; asked after every await.
    std::function<bool()> alive;
    std::function<void()> notify;
    // The text table of the user's language.
    std::function<const AppStrings&()> strings;
    // The error the screens show, and setting it (none clears it).
    std::function<std::optional<QString>()> error;
    std::function<void(std::optional<QString> text)> setError;
    // The controller's busy mark: a take of it, and freeing a take (none: whoever took it).
    std::function<bool()> isBusy;
    std::function<int()> takeBusy;
    std::function<void(std::optional<int> take)> freeBusy;
    // The nodes on offer and the active saved service, as the screens see them.
    std::function<QList<ZuNode>()> availableNodes;
    std::function<std::optional<ServiceEntry>()> activeService;
    // Whether the internet is reachable at all.
    std::function<QCoro::Task<bool>()> probeInternet;
    // The node a connect reached, remembered for the service (not awaited).
    std::function<void(ZuNode node)> rememberNode;
    // A connect begins: the last one's take-over is forgotten.
    std::function<void()> clearKicked;
  };

  ConnectFlow(Scheduler& scheduler, VpnService& vpn, BackendRepository& repository,
              Session& session, Nodes& nodes, const Toggles& toggles, ConnectionWatch& connection,
              Logs& logs, std::shared_ptr<PreferencesStore> preferences,
              QString routeTableCacheFolder, Hooks hooks);

  double routeDownloadProgress() const { return _routeDownloadProgress; }
  void resetRouteDownloadProgress() { _routeDownloadProgress = 0; }

  // Never raise; the outcome is in the status, the controller's error and the session log.
  QCoro::Task<void> connect();
  QCoro::Task<void> disconnect();
  // Another session is current: the connect that runs ends at its next step.
  void sessionChanged();
  // The watchdog ran out: the connect that runs ends with its time-out text.
  void _onConnectWatchdog();
  QCoro::Task<bool> consumePendingConnectAfterElevate();

  // Pure steps, open for tests.
  static bool _isGlobalNode(const ZuNode& node);
  static bool _wantFullTunnel(const ZuNode& node, bool splitRoutingEnabled);
  // The node with the user's WireGuard key and address, for a WireGuard connect.
  static ZuNode _buildConnectNode(const ZuNode& node, VpnProtocol protocol,
                                  const std::optional<UserConfig>& userConfig);
  static NetworkConfig _buildEffectiveNetworkConfig(VpnProtocol protocol, const ZuNode& node,
                                                    const NetworkConfig& config);
  static QString _connectAfterElevateFlagPath();

 private:
  friend struct AppControllerTestAccess;

  struct Run;
  enum class Stop { none, watchdog, disconnect, session };
  // One call to the host within the flow.
  struct HostCall {
    int limitMs = 0;  // 0: only a stop ends the wait
    // When named: "connect: before <step><detail>" and "connect: after <step>" around it.
    QString step, detail;
    // A reply the channel could not decode counts as done (the host acts before it answers);
    // logged as "<label> response decode failed, <goingOn>: ".
    bool decodeTolerant = false;
    QString label, goingOn;
  };

  QCoro::Task<void> _connectFlow(std::shared_ptr<Run> run);
  QCoro::Task<bool> _checkElevation(std::shared_ptr<Run> run);
  void _beginConnecting(const Run& run);
  QCoro::Task<bool> _checkOnline(std::shared_ptr<Run> run);
  QCoro::Task<void> _fetchNetworkConfig(std::shared_ptr<Run> run);
  std::optional<QString> _routeTableUrl(const Run& run) const;
  QCoro::Task<void> _updateRouteTable(std::shared_ptr<Run> run, QString routeUrl);
  QCoro::Task<void> _askHostToConnect(std::shared_ptr<Run> run);
  QCoro::Task<void> _onConnectFailed(std::shared_ptr<Run> run);
  QCoro::Task<void> _onReachedConnected(std::shared_ptr<Run> run);
  QCoro::Task<void> _applyNetworkConfig(std::shared_ptr<Run> run);
  QCoro::Task<void> _applyDefaultRoute(std::shared_ptr<Run> run);
  QCoro::Task<void> _tearDownUnusable();
  // The flow's end: the stop's ending, or the failure's, then the run released and notified.
  QCoro::Task<void> _finish(std::shared_ptr<Run> run, bool tearDown);
  // Awaits call as the HostCall says; throws FlowStopped when the run stopped meanwhile.
  QCoro::Task<void> _askHost(std::shared_ptr<Run> run, QCoro::Task<void> call, HostCall how);
  // A failure of the flow: its user text (none for a stop) and whether the tunnel that came up
  // must go down again (a full tunnel without its default route).
  struct Failure {
    QString text;
    bool tearDown = false;
  };
  Failure _failure(const std::exception_ptr& failure) const;
  QCoro::Task<void> _resetStuckConnectingState();
  // Ends the connect that runs at its next step, for this reason (the first reason counts).
  void _stopConnectRun(Stop reason);
  // The run was stopped, or its session is no longer the current one.
  Stop _connectStopped(const Run& run) const;
  bool _stopped(const Run& run) const { return _connectStopped(run) != Stop::none; }
  // The flow's end once it was stopped: the host, the status and the texts as the reason says.
  QCoro::Task<void> _endStoppedRun(std::shared_ptr<Run> run, Stop stop);
  // A run stopped before it asked for anything: that end, isBusy freed, one notification.
  QCoro::Task<void> _endStoppedEarly(std::shared_ptr<Run> run);
  // The run is over: no longer the one that runs, and isBusy freed unless another took it.
  void _releaseConnectRun(const std::shared_ptr<Run>& run);
  QString _routeCacheServiceKey() const;

  Scheduler& _scheduler;
  VpnService& _vpn;
  BackendRepository& _repository;
  Session& _session;
  Nodes& _nodes;
  const Toggles& _toggles;
  ConnectionWatch& _connection;
  Logs& _logs;
  std::shared_ptr<PreferencesStore> _preferences;
  QString _routeTableCacheFolder;
  Hooks _hooks;
  // The connect flow that runs, if any.
  std::shared_ptr<Run> _connectRun;
  double _routeDownloadProgress = 0;
};
