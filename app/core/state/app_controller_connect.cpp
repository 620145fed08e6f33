// The connect flow: its steps from the elevation query to the applied configuration, how a
// watchdog, a disconnect or another session stops it, the terminal wait and the watchdog.
#include <QPointer>

#include "app/core/api/api_exception.h"
#include "app/core/repositories/backend_repository.h"
#include "app/core/services/vpn_service.h"
#include "app/core/state/app_controller.h"
#include "app/core/state/connect_run.h"
#include "app/core/utils/dev_log.h"
#include "app/core/utils/with_limit.h"

namespace {

// Applies to the host's connect call alone; the terminal wait that follows has its own 90 s.
// Together they could take 180 s, but the watchdog armed before both cuts them at 120 s: a connect
// answered after 80 s leaves the wait about 40 s.
constexpr int kNativeConnectMs = 90000;
constexpr int kTerminalWaitMs = 90000;
constexpr int kTerminalPauseMs = 200;
// Not a limit set on the query here, but the age from which a "disconnected" answer in the
// terminal wait is no longer believed.
constexpr int kStatusQueryMs = 2000;
constexpr int kWatchdogMs = 120000;
constexpr int kResetDisconnectMs = 3000;
// How long _disconnectRequested stays set after the wait for the host's disconnect has ended.
constexpr int kDisconnectRequestedMs = 2000;
constexpr int kGuardRearmMs = 8000;
// Looked for inside a channel error's text. In the connect and applyNetworkConfig calls it marks
// an unreadable reply, which does not count as a refusal by the host.
const char kMissingExtensionByte[] = "Missing extension byte";

// Our own 90 s limit on the host's connect.
class ConnectTimeout : public std::exception {
 public:
  const char* what() const noexcept override { return "VPN connect timeout"; }
};

// A full tunnel whose default route the host refused.
class DefaultRouteFailed : public std::exception {
 public:
  // Carries the host's own text, because what() is fixed and the handler in _connectFlow shows the
  // reason to the user.
  explicit DefaultRouteFailed(QString t) : text(std::move(t)) {}
  const char* what() const noexcept override { return "default route failed"; }
  QString text;
};

// The flow was stopped (the watchdog, a disconnect, another session); the run says why.
class FlowStopped : public std::exception {
 public:
  const char* what() const noexcept override { return "connect stopped"; }
};

QString ErrorText(const std::exception& e) { return QString::fromUtf8(e.what()); }

// Everything except wireguard reads as "ssl", auto_ included, so the protocol has to be resolved
// first, as connect() does.
QString ProtocolName(VpnProtocol p) {
  return p == VpnProtocol::wireguard ? QStringLiteral("wireguard") : QStringLiteral("ssl");
}

bool Settling(VpnStatus s) {
  return s == VpnStatus::connecting || s == VpnStatus::disconnecting;
}

// Throws FlowStopped when the flow was stopped, ConnectTimeout when the limit passed.
QCoro::Task<void> Guarded(Scheduler& scheduler, QCoro::Task<void> task, int limitMs,
                          std::shared_ptr<AbortSignal> abort) {
  // Callers that only want to be interrupted by a stop pass 0 as the limit. Any outcome other than
  // the two tested below returns normally, which callers take as the task having finished.
  QCoro::Task<LimitOutcome> limited = WithLimit(scheduler, std::move(task), limitMs, abort);
  const LimitOutcome outcome = co_await std::move(limited);
  if (outcome == LimitOutcome::aborted) throw FlowStopped();
  if (outcome == LimitOutcome::timedOut) throw ConnectTimeout();
}

// Turns a task with a value into a Task<void> that Guarded can take. The slot is shared, so it
// stays valid for this coroutine even if the caller has already left with FlowStopped.
template <typename T>
QCoro::Task<void> KeepResult(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> out) {
  T value = co_await std::move(task);
  *out = std::move(value);
}

// The task's value, or FlowStopped at once when the flow is stopped first; its error passes on.
template <typename T>
QCoro::Task<T> UnlessStopped(Scheduler& scheduler, QCoro::Task<T> task,
                             std::shared_ptr<AbortSignal> abort) {
  auto out = std::make_shared<std::optional<T>>();
  QCoro::Task<void> kept = KeepResult(std::move(task), out);
  QCoro::Task<void> guarded = Guarded(scheduler, std::move(kept), 0, abort);
  co_await std::move(guarded);
  // The first star goes through the shared pointer, the second through the optional. The optional
  // is filled here, because Guarded throws on a stop or time-out and KeepResult stores the value
  // before it ends.
  co_return std::move(**out);
}

}  // namespace

// The host's disconnect, waited for at most ms; its failure is ignored.
QCoro::Task<void> AppController::_disconnectWithin(int ms) {
  // No abort signal is passed: callers often get here because the run's signal has already fired,
  // and that must not cut this wait short. The outcome is dropped, so running out of time counts
  // like a finished disconnect. Callers must check _alive afterwards.
  try {
    QCoro::Task<void> native = _vpn.disconnect();
    QCoro::Task<LimitOutcome> limited = WithLimit(_scheduler, std::move(native), ms, nullptr);
    co_await std::move(limited);
  } catch (const std::exception& e) {
    DevLog("AppController", "disconnect failed (ignored): " + ErrorText(e));
  }
}


// ---------------------------------------------------------------------------------------------
// Connect

void AppController::_stopConnectRun(ConnectStop reason) {
  // The first reason wins: if the watchdog has stopped the run, a later disconnect does not change
  // how it ends. The reason is stored before the signal fires, so whatever the signal wakes
  // already finds it in _connectStopped.
  if (!_connectRun || _connectRun->stop != ConnectStop::none) return;
  _connectRun->stop = reason;
  _connectRun->signal->fire();
}

// An explicit stop goes before a session change. The session is compared by number, so a run
// started in session 4 counts as stopped once the number is 5, even if nobody called
// _stopConnectRun. In that case the signal has not fired, and the flow notices at its next check.
AppController::ConnectStop AppController::_connectStopped(const ConnectRun& run) const {
  if (run.stop != ConnectStop::none) return run.stop;
  return _session.number() == run.session ? ConnectStop::none : ConnectStop::session;
}

// Checks the preconditions and copies what the flow needs into a run, all without an await, then
// hands over to _connectFlow. Up to the hand-over the host has not been asked anything and _status
// is unchanged.
QCoro::Task<void> AppController::connect() {
  if (_isBusy) co_return;
  // Busy before the first await, so a second press while the elevation answer is out does
  // nothing; a refused precondition frees it again.
  _takeBusy();
  auto run = std::make_shared<ConnectRun>();
  // Ties the run to this particular taking of the busy flag; _releaseConnectRun compares it before
  // freeing the flag.
  run->busyTake = _busyTakes;
  run->session = _session.number();
  // May clear _isBusy directly, because no await lies between taking it and any use of this
  // lambda, and no run is registered yet.
  const auto refuse = [this](const QString& text) {
    _isBusy = false;
    _errorMessage = text;
    _notify();
  };
  const AppStrings& s = _s();
  if (_session.accessToken().isEmpty()) co_return refuse(s[u"err_need_relogin"]);
  // The user's selection goes first, then the first available node; only when both are lacking is
  // the connect refused.
  std::optional<ZuNode> chosen = _session.selectedNode();
  if (!chosen) {
    const QList<ZuNode> nodes = availableNodes();
    if (!nodes.isEmpty()) chosen = nodes.first();
  }
  if (!chosen) co_return refuse(s[u"err_no_node"]);
  const ZuNode node = *chosen;
  const QString failed = s[u"err_connect_failed"];
  if (node.url.trimmed().isEmpty()) co_return refuse(failed + QStringLiteral(": 节点地址为空"));
  // Resolved in three steps: the node's own protocol, the one selected in _nodes, then ssl. A node
  // on auto_ with wireguard selected gives wireguard; with auto_ in both places it gives ssl. Code
  // after this relies on auto_ being gone.
  VpnProtocol protocol = node.protocol;
  if (protocol == VpnProtocol::auto_) protocol = _nodes.selectedProtocol();
  if (protocol == VpnProtocol::auto_) protocol = VpnProtocol::ssl;
  if (protocol == VpnProtocol::wireguard) {
    // Both the private key and the address are required, and a lack of either is reported before
    // the host is involved. A missing user config counts as a missing WireGuard config.
    const std::optional<UserConfig>& config = _session.userConfig();
    const auto& wg = config ? config->wireguard : std::nullopt;
    if (!wg || wg->privatekey.isEmpty() || wg->ipaddress.isEmpty())
      co_return refuse(failed +
                       QStringLiteral(": WireGuard 客户端配置缺失（私钥或地址为空）"));
  }

  // The flow works from these copies, so the token, credentials and route sources all belong to
  // the session the connect began in, even if the session changes during an await.
  run->node = node;
  run->protocol = protocol;
  run->token = _session.accessToken();
  run->username = _session.username();
  run->password = _session.password();
  run->apiBase = _tokenBase();
  run->userConfig = _session.userConfig();
  run->zuInfo = _session.zuInfo();
  run->cacheKey = _routeCacheServiceKey();
  run->nodes = availableNodes();
  run->connectNode = _buildConnectNode(node, protocol);
  // From here _stopConnectRun can reach the run. It is registered before the first await, so a
  // stop that arrives during the elevation query is not lost.
  _connectRun = run;
  co_await _connectFlow(run);
}

// From the elevation query on: every step checks that the run still stands after its await.
QCoro::Task<void> AppController::_connectFlow(std::shared_ptr<ConnectRun> run) {
  // The controller can be destroyed while the coroutine is suspended. After each await
  // _alive(self) therefore comes first, and no member may be touched when it fails.
  QPointer<AppController> self(this);
  const AppStrings& s = _s();
  const QString failed = s[u"err_connect_failed"];
  std::shared_ptr<AbortSignal> abort = run->signal;
  const auto stopped = [this, &run] { return _connectStopped(*run) != ConnectStop::none; };
  // Unlike the lambda of the same name in connect(), this one frees busy through the run, since
  // awaits have passed and another operation may hold the flag by now.
  const auto refuse = [this, &run](const QString& text) {
    _releaseConnectRun(run);
    _errorMessage = text;
    _notify();
  };

  // Has three states: empty means the query failed or was stopped, false means not elevated, true
  // lets the flow go on. A stop is sorted out by the stopped() check first, so an empty value
  // further down is a real query failure.
  std::optional<bool> elevated;
  QString elevationError;
  try {
    QCoro::Task<bool> query = _vpn.isElevated();
    elevated = co_await UnlessStopped(_scheduler, std::move(query), abort);
  } catch (const FlowStopped&) {
  } catch (const std::exception& e) {
    elevationError = ErrorText(e);
  }
  if (!_alive(self)) co_return;
  if (stopped()) {
    co_await _endStoppedEarly(run);
    co_return;
  }
  if (!elevated) {
    const QString text = failed + QStringLiteral(": 权限检查失败: ") + elevationError;
    _appendSessionLog(QStringLiteral("连接失败: ") + text);
    co_return refuse(text);
  }
  if (!*elevated) {
    _appendSessionLog(QStringLiteral("连接失败: 进程未提权（manifest 应为 requireAdministrator）"));
    _appendAppDebug("connect: not elevated (no restartElevated; refuse)");
    co_return refuse(failed + QStringLiteral(
                                  ": 需要管理员权限以创建虚拟网卡/路由。请右键以管理员身份运行，"
                                  "或重新安装后从开始菜单启动（将自动请求管理员权限）。"));
  }

  const ZuNode& node = run->node;
  const VpnProtocol protocol = run->protocol;
  // Must be cleared before the steps below: the end of the flow reads a set _errorMessage as a
  // failed connect, so an old text would make a good connect look failed.
  _errorMessage.reset();
  _sessionKicked = false;
  // Set only after the elevation checks, so a refusal above leaves the earlier status as it was.
  // From here on each ending has to move the status out of connecting.
  _status = VpnStatus::connecting;
  _routeDownloadProgress = 0;
  const QString endpoint = node.url + ":" + QString::number(node.port);
  _appendSessionLog(QStringLiteral("开始连接: ") + node.name + " (" + endpoint + ") 协议=" +
                    ProtocolName(protocol));
  _appendAppDebug("connect start node=" + endpoint + " protocol=" + ProtocolName(protocol));
  _notify();
  // Checked although nothing was awaited, because _notify hands control to listeners.
  if (!_alive(self)) co_return;

  // Starts as true, so a probe that throws does not block the connect; only a clear "false" ends
  // it.
  bool online = true;
  try {
    QCoro::Task<bool> probe = _probeInternet();
    online = co_await UnlessStopped(_scheduler, std::move(probe), abort);
  } catch (const FlowStopped&) {
  } catch (const std::exception& e) {
    DevLog("AppController", "internet probe failed (ignored): " + ErrorText(e));
  }
  if (!_alive(self)) co_return;
  if (stopped()) {
    co_await _endStoppedEarly(run);
    co_return;
  }
  if (!online) {
    // The host has not been asked to connect yet, so there is nothing to take down; only the
    // status set above goes back. The run is released before _notify, so listeners see the final
    // state.
    _releaseConnectRun(run);
    _status = VpnStatus::disconnected;
    _errorMessage = s[u"err_network_unavailable"];
    _appendSessionLog(QStringLiteral("连接失败: ") + *_errorMessage);
    _notify();
    co_return;
  }

  // A failure's text, unless the flow was stopped: then the text is the stop's, or nobody's.
  const auto fail = [this, &stopped](const QString& text) {
    if (!stopped()) _errorMessage = text;
  };
  const ZuNode& connectNode = run->connectNode;
  bool tearDown = false;
  try {
    try {
      QCoro::Task<NetworkConfig> fetch = _repository.fetchNetworkConfig(run->token, run->apiBase);
      NetworkConfig fetched = co_await UnlessStopped(_scheduler, std::move(fetch), abort);
      if (!_alive(self)) co_return;
      // Checked before the write, so that a config fetched with the old session's token does not
      // land in a new session.
      if (stopped()) throw FlowStopped();
      _session.setNetworkConfig(fetched);
    } catch (const FlowStopped&) {
      // FlowStopped is a std::exception too; without this handler the next one would take a stop
      // for a failed fetch and go on connecting.
      throw;
    } catch (const std::exception& e) {
      if (!_alive(self)) co_return;
      if (stopped()) throw FlowStopped();
      DevLog("AppController",
             "fetchNetworkConfig failed, fallback to minimal config: " + ErrorText(e));
      // A failed fetch does not fail the connect: the node's DNS servers and the node list known
      // at the start stand in for the server's config.
      NetworkConfig minimal;
      minimal.dnsServers = node.dnsServers;
      minimal.nodes = run->nodes;
      _session.setNetworkConfig(minimal);
    }

    // The first source that is set wins: user config, then zuInfo, then network config. Set but
    // empty counts as set, so an empty forced URL means no update even if zuInfo has one. The last
    // branch can dereference networkConfig() because both paths above stored one.
    std::optional<QString> routeUrl;
    if (run->userConfig && run->userConfig->forcedRouteTableUrl)
      routeUrl = run->userConfig->forcedRouteTableUrl;
    else if (run->zuInfo && run->zuInfo->routeTableUrl)
      routeUrl = run->zuInfo->routeTableUrl;
    else if (_session.networkConfig()->routeTableUrl)
      routeUrl = _session.networkConfig()->routeTableUrl;
    if (routeUrl && !routeUrl->isEmpty()) {
      QCoro::Task<void> update = _updateRouteTable(run, *routeUrl);
      // No time limit is given, only a stop ends the wait early. An error that comes out of the
      // update goes to the outer handlers and fails the connect.
      QCoro::Task<void> guarded = Guarded(_scheduler, std::move(update), 0, abort);
      co_await std::move(guarded);
      if (!_alive(self)) co_return;
      if (stopped()) throw FlowStopped();
    }

    // Armed after the fetch and the route table, so a slow download uses up none of the 120 s.
    // They cover the host's connect, the terminal wait and the steps that apply the configuration.
    _armConnectWatchdog();
    const std::optional<NetworkConfig>& config = _session.networkConfig();
    QStringList routes = config ? config->routes : QStringList();
    // Custom split routes are kept on their screen only; the host's operations carry none.
    const bool fullTunnel = _wantFullTunnel(connectNode);

    // Set before the call, not after it: if another session takes over while the call is pending,
    // _endStoppedRun must know that the host may hold a tunnel to let go of.
    run->askedHost = true;
    // A reply that cannot be decoded says nothing about the tunnel, so the flow goes on and lets
    // the status polling decide. Other channel errors, a time-out and a stop leave this block and
    // end the connect.
    try {
      QCoro::Task<void> native = _vpn.connect(connectNode, protocol, run->username, run->password,
                                             routes, !fullTunnel, abort);
      QCoro::Task<void> guarded = Guarded(_scheduler, std::move(native), kNativeConnectMs, abort);
      co_await std::move(guarded);
    } catch (const ChannelFormatError& e) {
      DevLog("AppController",
             "platform connect response decode failed, continue waiting status: " + e.message());
    } catch (const ChannelError& e) {
      if (!e.text().contains(kMissingExtensionByte)) throw;
      DevLog("AppController", "platform connect codec issue, continue waiting status: " + e.text());
    }
    if (!_alive(self)) co_return;
    if (stopped()) throw FlowStopped();

    QCoro::Task<VpnStatus> waiting = _waitForTerminalStatus(run);
    const VpnStatus terminal = co_await std::move(waiting);
    if (!_alive(self)) co_return;
    if (stopped()) throw FlowStopped();

    // Covers error, disconnected and a wait that ran out. The host's last error is added when
    // there is one; a text of blanks only is trimmed to nothing and leaves the general message.
    if (terminal != VpnStatus::connected) {
      std::optional<QString> last;
      try {
        last = co_await _vpn.getLastError();
      } catch (const std::exception& e) {
        DevLog("AppController", "getLastError failed: " + ErrorText(e));
      }
      if (!_alive(self)) co_return;
      if (stopped()) throw FlowStopped();
      const QString text = last.value_or(QString()).trimmed();
      _errorMessage = text.isEmpty() ? failed : failed + ": " + text;
      // Takes the status out of connecting, so the second call near the end of the flow finds
      // nothing to do.
      co_await _resetStuckConnectingState();
      if (!_alive(self)) co_return;
    } else {
      // From here a user's disconnect ends a working connection, and _endStoppedRun no longer
      // reports it as a cancelled connect.
      run->reachedConnected = true;
      // Node and protocol are stored only once the tunnel is up, so a failed attempt does not
      // replace the earlier choice.
      _session.selectNode(connectNode);
      _nodes.setSelectedProtocol(protocol);
      _rememberLastNode(connectNode);
      _appendAppDebug("connect: before _refreshDataTransport");
      co_await _refreshDataTransport();
      if (!_alive(self)) co_return;
      if (stopped()) throw FlowStopped();
      const QString transport = _dataTransport.value_or(QStringLiteral("unknown"));
      _appendAppDebug("connect: after _refreshDataTransport=" + transport);
      _appendSessionLog(QStringLiteral("连接成功: ") + connectNode.name + " 传输=" + transport);
      _appendAppDebug("connect success transport=" + transport);

      if (_session.networkConfig()) {
        const NetworkConfig effective =
            _buildEffectiveNetworkConfig(protocol, connectNode, *_session.networkConfig());
        DevLog("AppController",
               "applyNetworkConfig: protocol=" + ProtocolName(protocol) + " dns=" +
                   effective.dnsServers.join(",") +
                   " routes=" + QString::number(effective.routes.size()) + " mtu=" +
                   (effective.mtu ? QString::number(*effective.mtu) : QStringLiteral("null")) +
                   " splitToggle=" + (_toggles.splitRoutingEnabled() ? "true" : "false") +
                   " full=" + (fullTunnel ? "true" : "false") + " nodeDns=" +
                   connectNode.dnsServers.join(",") + " nodeDoh=" + connectNode.doh.join(","));
        // Extends a guard that is still active so that it also spans the steps below; an inactive
        // one is not switched on.
        if (isUiDisconnectGuarded()) {
          armUiDisconnectGuard(kGuardRearmMs);
          _appendAppDebug("re-arm UI disconnect guard after connect success");
        }
        _appendAppDebug("connect: before applyNetworkConfig");
        try {
          QCoro::Task<void> apply = _vpn.applyNetworkConfig(effective, !fullTunnel);
          QCoro::Task<void> guarded = Guarded(_scheduler, std::move(apply), 0, abort);
          co_await std::move(guarded);
        } catch (const ChannelFormatError& e) {
          DevLog("AppController", "applyNetworkConfig response decode failed, continue: " +
                                      e.message());
        } catch (const ChannelError& e) {
          if (!e.text().contains(kMissingExtensionByte)) throw;
          DevLog("AppController", "applyNetworkConfig codec issue, continue: " + e.text());
        }
        if (!_alive(self)) co_return;
        if (stopped()) throw FlowStopped();
        _appendAppDebug("connect: after applyNetworkConfig");
      }
      // Read again here instead of using the earlier copy. The default route is requested for a
      // full tunnel, and also for a split one whose config has no routes; a split tunnel with,
      // say, three routes skips it. In the split case a channel error is only logged.
      const bool routesEmpty =
          !_session.networkConfig() || _session.networkConfig()->routes.isEmpty();
      if (fullTunnel || routesEmpty) {
        const QString full = fullTunnel ? "true" : "false";
        _appendAppDebug("connect: before applyDefaultRoute full=" + full);
        try {
          QCoro::Task<void> route = _vpn.applyDefaultRoute();
          QCoro::Task<void> guarded = Guarded(_scheduler, std::move(route), 0, abort);
          co_await std::move(guarded);
          if (!_alive(self)) co_return;
          // Thrown inside the try on purpose of the flow's own exits: the handler below takes only
          // ChannelError, so the stop reaches the outer FlowStopped handler.
          if (stopped()) throw FlowStopped();
          _appendAppDebug("connect: after applyDefaultRoute");
          DevLog("AppController", "applyDefaultRoute: added (full=" + full + " splitToggle=" +
                                      (_toggles.splitRoutingEnabled() ? "true" : "false") +
                                      " routesEmpty=" + (routesEmpty ? "true" : "false") + ")");
        } catch (const ChannelError& e) {
          if (!_alive(self)) co_return;
          if (stopped()) throw FlowStopped();
          DevLog("AppController", "applyDefaultRoute failed: " + e.text());
          // A full tunnel without its default route would leave the user's traffic outside
          // the tunnel while showing "connected": that is a failed connect.
          if (fullTunnel) throw DefaultRouteFailed(e.text());
        }
      }
    }
  } catch (const DefaultRouteFailed& e) {
    if (!_alive(self)) co_return;
    fail(failed + ": " + e.text);
    // Only noted here, since C++ does not allow co_await inside a handler; the disconnect runs
    // after the try block. A stopped run is left to the stop's own ending.
    tearDown = !stopped();
  } catch (const FlowStopped&) {
    // The stop's own ending follows below.
    if (!_alive(self)) co_return;
  } catch (const ApiException& e) {
    if (!_alive(self)) co_return;
    fail(failed + ": " + e.message);
  } catch (const ConnectTimeout&) {
    if (!_alive(self)) co_return;
    fail(failed + QStringLiteral(": 连接超时（原生插件未及时返回）"));
  } catch (const ChannelError& e) {
    if (!_alive(self)) co_return;
    if (e.text().contains(kMissingExtensionByte))
      fail(failed + QStringLiteral(": 原生返回编码异常（请检查节点地址/原生插件编码）"));
    else
      fail(failed + ": " + e.text());
  } catch (const ChannelFormatError& e) {
    if (!_alive(self)) co_return;
    fail(failed + QStringLiteral(": 接口返回编码异常（请检查服务端/插件返回编码）: ") +
         e.message());
  } catch (const std::exception& e) {
    if (!_alive(self)) co_return;
    fail(failed + ": " + ErrorText(e));
  }
  if (!_alive(self)) co_return;
  // Read once and used to the end, so the choice of ending and the decision about logging agree
  // even if the session changes during the awaits below.
  const ConnectStop stop = _connectStopped(*run);
  if (stop != ConnectStop::none) {
    co_await _endStoppedRun(run, stop);
    if (!_alive(self)) co_return;
  } else if (tearDown) {
    // The tunnel is up but unusable: take it down and keep a late connected report out.
    _disconnectRequested = true;
    // The flag above has to be set before this await, because status reports can arrive while the
    // host disconnects.
    co_await _disconnectWithin(kResetDisconnectMs);
    if (!_alive(self)) co_return;
    _stopTransportPolling();
    _onDisconnected();
    _dataTransport.reset();
    _connectedAt.reset();
    _status = VpnStatus::error;
    // Keeps the flag up for another 2 s for reports that come after the disconnect. The timer is a
    // member because it must outlive this coroutine.
    _disconnectRequestedTimer = _scheduler.createTimer();
    _disconnectRequestedTimer->start(kDisconnectRequestedMs, true,
                                     [this] { _disconnectRequested = false; });
  } else if (_errorMessage) {
    // Reached when a step failed without a stop. It disconnects only if the status is still
    // connecting or disconnecting.
    co_await _resetStuckConnectingState();
    if (!_alive(self)) co_return;
  }

  _appendAppDebug("connect: finally begin status=" + toText(_status) +
                  " err=" + _errorMessage.value_or(QString()));
  // A newer connect uses the same watchdog member, so only the current run may cancel it. This has
  // to come before the release, which clears _connectRun.
  if (_connectRun == run) _cancelConnectWatchdog();
  _releaseConnectRun(run);
  // A connect ended by another session reports nothing into that session.
  if (stop != ConnectStop::session && _errorMessage &&
      (_status == VpnStatus::error || _status == VpnStatus::disconnected)) {
    _appendSessionLog(QStringLiteral("连接失败: ") + *_errorMessage);
    _appendAppDebug("connect fail: " + *_errorMessage);
  }
  _appendAppDebug("connect: finally before notifyListeners");
  // Sent after the release, so that listeners already see busy freed and can start another
  // connect.
  _notify();
  _appendAppDebug("connect: finally after notifyListeners");
}

// The two checks are independent. If this run took busy as number 7 and another operation has
// since taken it as number 8, the run is dropped but the flag stays with its new holder.
void AppController::_releaseConnectRun(const std::shared_ptr<ConnectRun>& run) {
  if (_connectRun == run) _connectRun.reset();
  if (_busyTakes == run->busyTake) _isBusy = false;
}

// Ending for a stop during the elevation query or the internet probe. The watchdog is not armed at
// that point, so there is none to cancel.
QCoro::Task<void> AppController::_endStoppedEarly(std::shared_ptr<ConnectRun> run) {
  QPointer<AppController> self(this);
  co_await _endStoppedRun(run, _connectStopped(*run));
  if (!_alive(self)) co_return;
  _releaseConnectRun(run);
  _notify();
}

// Each reason has its own ending: the watchdog resets the host and leaves an error, a disconnect
// leaves the state to the disconnect itself, and a session change cleans up only what still
// belongs to this run. Releasing the run stays with the caller.
QCoro::Task<void> AppController::_endStoppedRun(std::shared_ptr<ConnectRun> run,
                                                ConnectStop stop) {
  QPointer<AppController> self(this);
  if (stop == ConnectStop::watchdog) {
    // Its time-out text is in place; the host's side is reset and the state is an error.
    co_await _resetStuckConnectingState();
    if (!_alive(self)) co_return;
    // A disconnected status would hide the time-out, so it becomes an error too.
    if (Settling(_status) || _status == VpnStatus::disconnected) _status = VpnStatus::error;
    co_return;
  }
  if (stop == ConnectStop::disconnect) {
    // The disconnect has told the host and ends in disconnected itself.
    if (!run->reachedConnected)
      _errorMessage = _s()[u"err_connect_failed"] + QStringLiteral(": CONNECT_FAILED: cancelled");
    // The status is deliberately not touched on this path, since the disconnect is still working
    // on it.
    co_return;
  }
  // Another session is current: the host lets go of this connect, and nothing of the new
  // session is written; only the connection state goes back, while no newer connect runs.
  if (run->askedHost) {
    // A late connected report of this tunnel is kept out, unless a newer connect runs.
    const bool holdsState = _connectRun == run;
    // Whether the run is current is remembered from before the await: whoever set the flag must
    // also start the timer that clears it.
    if (holdsState) _disconnectRequested = true;
    co_await _disconnectWithin(kResetDisconnectMs);
    if (!_alive(self)) co_return;
    if (holdsState) {
      _disconnectRequestedTimer = _scheduler.createTimer();
      _disconnectRequestedTimer->start(kDisconnectRequestedMs, true,
                                       [this] { _disconnectRequested = false; });
    }
    // Asked afresh, because a newer connect may have started during the wait of up to 3 s, and its
    // polling and transport must not be reset.
    if (_connectRun == run) {
      _stopTransportPolling();
      _onDisconnected();
      _dataTransport.reset();
      _connectedAt.reset();
    }
  }
  if (_connectRun == run && (Settling(_status) || _status == VpnStatus::connected))
    _status = VpnStatus::disconnected;
}

// Polls the host until it reports connected, error or disconnected, with a 200 ms pause between
// queries. A stop also returns error, so the caller must check for a stop before it reads the
// result as a failure.
QCoro::Task<VpnStatus> AppController::_waitForTerminalStatus(std::shared_ptr<ConnectRun> run) {
  QPointer<AppController> self(this);
  const qint64 start = _scheduler.monotonicMs();
  const auto stopped = [this, &run] { return _connectStopped(*run) != ConnectStop::none; };
  while (_scheduler.monotonicMs() - start < kTerminalWaitMs) {
    VpnStatus seen = VpnStatus::connecting;
    // Taken per query to measure its answer time. "Disconnected" after 150 ms ends the wait; the
    // same answer after 2000 ms counts as connecting and the loop goes on.
    const qint64 asked = _scheduler.monotonicMs();
    try {
      seen = co_await _vpn.getStatus();
      // The channel client reads a query that ran out of time as disconnected; here that would
      // end a tunnel that is still coming up, so a late answer counts as still connecting.
      if (seen == VpnStatus::disconnected && _scheduler.monotonicMs() - asked >= kStatusQueryMs)
        seen = VpnStatus::connecting;
    } catch (const std::exception& e) {
      DevLog("AppController", "terminal wait: getStatus failed: " + ErrorText(e));
      // A failed query is not a failed tunnel, so polling continues until the time is up.
      seen = VpnStatus::connecting;
    }
    if (!_alive(self)) co_return VpnStatus::error;
    if (seen == VpnStatus::connected || seen == VpnStatus::error ||
        seen == VpnStatus::disconnected)
      co_return seen;
    if (stopped()) co_return VpnStatus::error;
    co_await _scheduler.delay(kTerminalPauseMs);
    if (!_alive(self)) co_return VpnStatus::error;
    if (stopped()) co_return VpnStatus::error;
  }
  // The time ran out without a final state; the caller then asks the host for its last error.
  co_return VpnStatus::error;
}

QCoro::Task<void> AppController::_resetStuckConnectingState() {
  QPointer<AppController> self(this);
  // Does nothing in a settled state, so calling it twice is harmless and a connected tunnel is not
  // taken down.
  if (!Settling(_status)) co_return;
  DevLog("AppController",
         "_resetStuckConnectingState: status=" + toText(_status) + ", forcing disconnect");
  co_await _disconnectWithin(kResetDisconnectMs);
  if (!_alive(self)) co_return;
  // Tested again, because a status report may have settled the state during the disconnect; that
  // result is kept.
  if (Settling(_status)) _status = VpnStatus::error;
}

void AppController::_armConnectWatchdog() {
  if (_disposed) return;
  // Replaces the timer of an earlier connect, so one watchdog at most is held at a time.
  _connectWatchdog = _scheduler.createTimer();
  _connectWatchdog->start(kWatchdogMs, true, [this] { _onConnectWatchdog(); });
}

void AppController::_cancelConnectWatchdog() { _connectWatchdog.reset(); }

void AppController::_onConnectWatchdog() {
  // Busy already freed means the connect has ended and this firing came too late.
  if (_disposed || !_isBusy) return;
  // No connect runs (a disconnect or a switch holds isBusy and frees it itself), or the one that
  // runs is already ending: no time-out to report.
  if (!_connectRun || _connectRun->stop != ConnectStop::none) return;
  if (!_errorMessage)
    _errorMessage = _s()[u"err_connect_failed"] + QStringLiteral(": 连接超时（状态回调未返回）");
  // The connect ends itself now: it resets the host, sets the error state, frees isBusy in its
  // final block and notifies.
  _stopConnectRun(ConnectStop::watchdog);
}
