// Connect and disconnect: the status listener, the connect flow, the watchdog, the transport
// poll, the UI disconnect guard and the connect-after-elevation hand-off.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QUrl>

#include "app/core/api/api_exception.h"
#include "app/core/repositories/http_backend_repository.h"
#include "app/core/services/platform_vpn_service.h"
#include "app/core/services/preferences_store.h"
#include "app/core/services/route_table_cache.h"
#include "app/core/state/app_controller.h"
#include "app/core/utils/dev_log.h"
#include "app/core/utils/with_limit.h"

struct AppController::FlowAbort {
  std::shared_ptr<AbortSignal> signal = std::make_shared<AbortSignal>();
};

namespace {

constexpr int kNativeConnectMs = 90000;
constexpr int kTerminalWaitMs = 90000;
constexpr int kTerminalPauseMs = 200;
constexpr int kStatusQueryMs = 2000;
constexpr int kWatchdogMs = 120000;
constexpr int kDisconnectMs = 2000;
constexpr int kResetDisconnectMs = 3000;
constexpr int kDisconnectRequestedMs = 2000;
constexpr int kGuardRearmMs = 8000;
constexpr int kTransportPollMs = 800;
const char kMissingExtensionByte[] = "Missing extension byte";

// Our own 90 s limit on the host's connect.
class ConnectTimeout : public std::exception {
 public:
  const char* what() const noexcept override { return "VPN connect timeout"; }
};

// A full tunnel whose default route the host refused.
class DefaultRouteFailed : public std::exception {
 public:
  explicit DefaultRouteFailed(QString t) : text(std::move(t)) {}
  const char* what() const noexcept override { return "default route failed"; }
  QString text;
};

// The watchdog ended the flow; its text is already in errorMessage.
class FlowAborted : public std::exception {
 public:
  const char* what() const noexcept override { return "connect ended by the watchdog"; }
};

QString ErrorText(const std::exception& e) { return QString::fromUtf8(e.what()); }

QString ProtocolName(VpnProtocol p) {
  return p == VpnProtocol::wireguard ? QStringLiteral("wireguard") : QStringLiteral("ssl");
}

bool Settling(VpnStatus s) {
  return s == VpnStatus::connecting || s == VpnStatus::disconnecting;
}

// Throws FlowAborted when the watchdog ended the flow, ConnectTimeout when the limit passed.
QCoro::Task<void> Guarded(Scheduler& scheduler, QCoro::Task<void> task, int limitMs,
                          std::shared_ptr<AbortSignal> abort) {
  QCoro::Task<LimitOutcome> limited = WithLimit(scheduler, std::move(task), limitMs, abort);
  const LimitOutcome outcome = co_await std::move(limited);
  if (outcome == LimitOutcome::aborted) throw FlowAborted();
  if (outcome == LimitOutcome::timedOut) throw ConnectTimeout();
}


}  // namespace

// The host's disconnect, waited for at most ms; its failure is ignored.
QCoro::Task<void> AppController::_disconnectWithin(int ms) {
  try {
    QCoro::Task<void> native = vpn.disconnect();
    QCoro::Task<LimitOutcome> limited = WithLimit(_scheduler, std::move(native), ms, nullptr);
    co_await std::move(limited);
  } catch (const std::exception& e) {
    DevLog("AppController", "disconnect failed (ignored): " + ErrorText(e));
  }
}


// ---------------------------------------------------------------------------------------------
// Status listener

void AppController::_onStatusEvent(VpnStatus next) {
  if (_disposed) return;
  if (disconnectRequested && next == VpnStatus::connected) return;
  status = next;
  if (next != VpnStatus::connected) connectedAt.reset();
  else if (!connectedAt) connectedAt = _scheduler.now();
  if (Settling(next)) _armConnectWatchdog();
  else _cancelConnectWatchdog();
  switch (next) {
    case VpnStatus::connected:
      _onConnected();
      _startTransportPolling();
      break;
    case VpnStatus::disconnected:
      disconnectRequested = false;
      _stopTransportPolling();
      dataTransport.reset();
      _onDisconnected();
      _handlePossibleSessionPreempt();
      break;
    case VpnStatus::disconnecting:
      _stopTransportPolling();
      dataTransport.reset();
      break;
    case VpnStatus::error:
      _stopTransportPolling();
      break;
    case VpnStatus::connecting:
      break;
  }
  _notify();
}

// ---------------------------------------------------------------------------------------------
// Connect

QCoro::Task<void> AppController::connect() {
  QPointer<AppController> self(this);
  if (isBusy) co_return;
  // Busy before the first await, so a second press while the elevation answer is out does
  // nothing; a refused precondition frees it again without a notification of its own.
  isBusy = true;
  const auto refuse = [this](const QString& text) {
    isBusy = false;
    errorMessage = text;
    _notify();
  };
  const AppStrings& s = _s();
  if (accessToken.isEmpty()) co_return refuse(s[u"err_need_relogin"]);
  std::optional<ZuNode> chosen = selectedNode;
  if (!chosen) {
    const QList<ZuNode> nodes = availableNodes();
    if (!nodes.isEmpty()) chosen = nodes.first();
  }
  if (!chosen) co_return refuse(s[u"err_no_node"]);
  const ZuNode node = *chosen;
  const QString failed = s[u"err_connect_failed"];
  if (node.url.trimmed().isEmpty()) co_return refuse(failed + QStringLiteral(": 节点地址为空"));
  VpnProtocol protocol = node.protocol;
  if (protocol == VpnProtocol::auto_) protocol = selectedProtocol;
  if (protocol == VpnProtocol::auto_) protocol = VpnProtocol::ssl;
  if (protocol == VpnProtocol::wireguard) {
    const auto& wg = userConfig ? userConfig->wireguard : std::nullopt;
    if (!wg || wg->privatekey.isEmpty() || wg->ipaddress.isEmpty())
      co_return refuse(failed +
                       QStringLiteral(": WireGuard 客户端配置缺失（私钥或地址为空）"));
  }
  try {
    const bool elevated = co_await vpn.isElevated();
    if (!_alive(self)) co_return;
    if (!elevated) {
      _appendSessionLog(QStringLiteral("连接失败: 进程未提权（manifest 应为 requireAdministrator）"));
      _appendAppDebug("connect: not elevated (no restartElevated; refuse)");
      co_return refuse(failed + QStringLiteral(
                                    ": 需要管理员权限以创建虚拟网卡/路由。请右键以管理员身份运行，"
                                    "或重新安装后从开始菜单启动（将自动请求管理员权限）。"));
    }
  } catch (const std::exception& e) {
    if (!_alive(self)) co_return;
    const QString text = failed + QStringLiteral(": 权限检查失败: ") + ErrorText(e);
    _appendSessionLog(QStringLiteral("连接失败: ") + text);
    co_return refuse(text);
  }

  errorMessage.reset();
  sessionKicked = false;
  status = VpnStatus::connecting;
  routeDownloadProgress = 0;
  const QString endpoint = node.url + ":" + QString::number(node.port);
  _appendSessionLog(QStringLiteral("开始连接: ") + node.name + " (" + endpoint + ") 协议=" +
                    ProtocolName(protocol));
  _appendAppDebug("connect start node=" + endpoint + " protocol=" + ProtocolName(protocol));
  _notify();
  if (!_alive(self)) co_return;

  const bool online = co_await _probeInternet();
  if (!_alive(self)) co_return;
  if (!online) {
    isBusy = false;
    status = VpnStatus::disconnected;
    errorMessage = s[u"err_network_unavailable"];
    _appendSessionLog(QStringLiteral("连接失败: ") + *errorMessage);
    _notify();
    co_return;
  }

  const ZuNode nodeArg = node;
  co_await _connectFlow(nodeArg, protocol);
}

// Steps from the network configuration on, inside the error handler and the final block.
QCoro::Task<void> AppController::_connectFlow(ZuNode node, VpnProtocol protocol) {
  QPointer<AppController> self(this);
  const AppStrings& s = _s();
  const QString failed = s[u"err_connect_failed"];
  auto flow = std::make_shared<FlowAbort>();
  _flowAbort = flow;
  std::shared_ptr<AbortSignal> abort = flow->signal;
  bool tearDown = false;
  try {
    const QList<ZuNode> nodesBefore = availableNodes();
    try {
      const QString token = accessToken;
      const std::optional<QString> base = _tokenBase();
      NetworkConfig fetched = co_await repository.fetchNetworkConfig(token, base);
      if (!_alive(self)) co_return;
      networkConfig = fetched;
    } catch (const std::exception& e) {
      if (!_alive(self)) co_return;
      DevLog("AppController",
             "fetchNetworkConfig failed, fallback to minimal config: " + ErrorText(e));
      NetworkConfig minimal;
      minimal.dnsServers = node.dnsServers;
      minimal.nodes = nodesBefore;
      networkConfig = minimal;
    }
    if (abort->fired()) throw FlowAborted();

    std::optional<QString> routeUrl;
    if (userConfig && userConfig->forcedRouteTableUrl) routeUrl = userConfig->forcedRouteTableUrl;
    else if (zuInfo && zuInfo->routeTableUrl) routeUrl = zuInfo->routeTableUrl;
    else if (networkConfig->routeTableUrl) routeUrl = networkConfig->routeTableUrl;
    if (routeUrl && !routeUrl->isEmpty()) {
      const QString url = *routeUrl;
      co_await _updateRouteTable(url);
      if (!_alive(self)) co_return;
      if (abort->fired()) throw FlowAborted();
    }

    const ZuNode connectNode = _buildConnectNode(node, protocol);
    _armConnectWatchdog();
    QStringList routes = networkConfig ? networkConfig->routes : QStringList();
    // Custom split routes are kept on their screen only; the host's operations carry none.
    const bool fullTunnel = _wantFullTunnel(connectNode);

    try {
      const QString user = username, pass = password;
      QCoro::Task<void> native =
          vpn.connect(connectNode, protocol, user, pass, routes, !fullTunnel);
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
    if (abort->fired()) throw FlowAborted();

    const VpnStatus terminal = co_await _waitForTerminalStatus();
    if (!_alive(self)) co_return;
    if (abort->fired()) throw FlowAborted();

    if (terminal != VpnStatus::connected) {
      std::optional<QString> last;
      try {
        last = co_await vpn.getLastError();
      } catch (const std::exception& e) {
        DevLog("AppController", "getLastError failed: " + ErrorText(e));
      }
      if (!_alive(self)) co_return;
      const QString text = last.value_or(QString()).trimmed();
      errorMessage = text.isEmpty() ? failed : failed + ": " + text;
      co_await _resetStuckConnectingState();
      if (!_alive(self)) co_return;
    } else {
      selectedNode = connectNode;
      selectedProtocol = protocol;
      _rememberLastNode(connectNode);
      _appendAppDebug("connect: before _refreshDataTransport");
      co_await _refreshDataTransport();
      if (!_alive(self)) co_return;
      const QString transport = dataTransport.value_or(QStringLiteral("unknown"));
      _appendAppDebug("connect: after _refreshDataTransport=" + transport);
      _appendSessionLog(QStringLiteral("连接成功: ") + connectNode.name + " 传输=" + transport);
      _appendAppDebug("connect success transport=" + transport);

      if (networkConfig) {
        const NetworkConfig effective =
            _buildEffectiveNetworkConfig(protocol, connectNode, *networkConfig);
        DevLog("AppController",
               "applyNetworkConfig: protocol=" + ProtocolName(protocol) + " dns=" +
                   effective.dnsServers.join(",") +
                   " routes=" + QString::number(effective.routes.size()) + " mtu=" +
                   (effective.mtu ? QString::number(*effective.mtu) : QStringLiteral("null")) +
                   " splitToggle=" + (splitRoutingEnabled ? "true" : "false") +
                   " full=" + (fullTunnel ? "true" : "false") + " nodeDns=" +
                   connectNode.dnsServers.join(",") + " nodeDoh=" + connectNode.doh.join(","));
        if (isUiDisconnectGuarded()) {
          armUiDisconnectGuard(kGuardRearmMs);
          _appendAppDebug("re-arm UI disconnect guard after connect success");
        }
        _appendAppDebug("connect: before applyNetworkConfig");
        try {
          QCoro::Task<void> apply = vpn.applyNetworkConfig(effective, !fullTunnel);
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
        _appendAppDebug("connect: after applyNetworkConfig");
      }
      const bool routesEmpty = !networkConfig || networkConfig->routes.isEmpty();
      if (fullTunnel || routesEmpty) {
        const QString full = fullTunnel ? "true" : "false";
        _appendAppDebug("connect: before applyDefaultRoute full=" + full);
        try {
          QCoro::Task<void> route = vpn.applyDefaultRoute();
          QCoro::Task<void> guarded = Guarded(_scheduler, std::move(route), 0, abort);
          co_await std::move(guarded);
          if (!_alive(self)) co_return;
          _appendAppDebug("connect: after applyDefaultRoute");
          DevLog("AppController", "applyDefaultRoute: added (full=" + full + " splitToggle=" +
                                      (splitRoutingEnabled ? "true" : "false") +
                                      " routesEmpty=" + (routesEmpty ? "true" : "false") + ")");
        } catch (const ChannelError& e) {
          if (!_alive(self)) co_return;
          DevLog("AppController", "applyDefaultRoute failed: " + e.text());
          // A full tunnel without its default route would leave the user's traffic outside
          // the tunnel while showing "connected": that is a failed connect.
          if (fullTunnel) throw DefaultRouteFailed(e.text());
        }
      }
    }
  } catch (const DefaultRouteFailed& e) {
    if (!_alive(self)) co_return;
    errorMessage = failed + ": " + e.text;
    tearDown = true;
  } catch (const FlowAborted&) {
    // The watchdog's text is in place; the reset below ends the host's side.
    if (!_alive(self)) co_return;
  } catch (const ApiException& e) {
    if (!_alive(self)) co_return;
    errorMessage = failed + ": " + e.message;
  } catch (const ConnectTimeout&) {
    if (!_alive(self)) co_return;
    errorMessage = failed + QStringLiteral(": 连接超时（原生插件未及时返回）");
  } catch (const ChannelError& e) {
    if (!_alive(self)) co_return;
    if (e.text().contains(kMissingExtensionByte))
      errorMessage = failed + QStringLiteral(": 原生返回编码异常（请检查节点地址/原生插件编码）");
    else
      errorMessage = failed + ": " + e.text();
  } catch (const ChannelFormatError& e) {
    if (!_alive(self)) co_return;
    errorMessage = failed +
                   QStringLiteral(": 接口返回编码异常（请检查服务端/插件返回编码）: ") + e.message();
  } catch (const std::exception& e) {
    if (!_alive(self)) co_return;
    errorMessage = failed + ": " + ErrorText(e);
  }
  if (!_alive(self)) co_return;
  const bool aborted = abort->fired();
  if (tearDown) {
    // The tunnel is up but unusable: take it down and keep a late connected report out.
    disconnectRequested = true;
    co_await _disconnectWithin(kResetDisconnectMs);
    if (!_alive(self)) co_return;
    _stopTransportPolling();
    _onDisconnected();
    dataTransport.reset();
    connectedAt.reset();
    status = VpnStatus::error;
    _disconnectRequestedTimer = _scheduler.createTimer();
    _disconnectRequestedTimer->start(kDisconnectRequestedMs, true,
                                     [this] { disconnectRequested = false; });
  } else if (errorMessage) {
    co_await _resetStuckConnectingState();
    if (!_alive(self)) co_return;
    if (aborted && (Settling(status) || status == VpnStatus::disconnected))
      status = VpnStatus::error;
  }

  _appendAppDebug("connect: finally begin status=" + toText(status) +
                  " err=" + errorMessage.value_or(QString()));
  if (_flowAbort == flow) _flowAbort.reset();
  _cancelConnectWatchdog();
  isBusy = false;
  if (errorMessage && (status == VpnStatus::error || status == VpnStatus::disconnected)) {
    _appendSessionLog(QStringLiteral("连接失败: ") + *errorMessage);
    _appendAppDebug("connect fail: " + *errorMessage);
  }
  _appendAppDebug("connect: finally before notifyListeners");
  _notify();
  _appendAppDebug("connect: finally after notifyListeners");
}

QString AppController::_routeCacheServiceKey() const {
  if (const auto active = activeService()) {
    const QString id = active->id.trimmed();
    if (!id.isEmpty()) return id;
  }
  const QString portal = portalUrl.trimmed(), user = username.trimmed();
  if (!portal.isEmpty() || !user.isEmpty()) return portal + "|" + user;
  return QStringLiteral("unknown");
}

QCoro::Task<void> AppController::_updateRouteTable(QString routeUrl) {
  QPointer<AppController> self(this);
  const QString key = _routeCacheServiceKey();
  const RouteTableCache cache(_scheduler, _routeTableCacheFolder);
  const QString token = accessToken;
  const RouteTableClient::Progress progress = [self](double fraction) {
    if (!_alive(self)) return;
    self->routeDownloadProgress = fraction;
    self->_notify();
  };
  const auto setRoutes = [this](const QStringList& routes) {
    if (!networkConfig) networkConfig = NetworkConfig{};
    networkConfig->routes = routes;
  };
  const QString tail = " service=" + key + " routeUrl=" + routeUrl;
  try {
    const std::optional<RouteTableCacheEntry> entry = cache.tryLoadEntry(routeUrl, key);
    if (entry && !entry->routes.isEmpty()) {
      const QString hash = entry->contentHash.value_or(QString());
      const QString etag = entry->etag.value_or(QString());
      const QString modified = entry->lastModified.value_or(QString());
      const RouteTableProbeResult result =
          co_await repository.probeRouteTable(token, hash, etag, modified, progress, routeUrl);
      if (!_alive(self)) co_return;
      if (result.kind == RouteTableProbeKind::hit || result.kind == RouteTableProbeKind::error) {
        routeDownloadProgress = 1;
        setRoutes(entry->routes);
        const QString what = result.kind == RouteTableProbeKind::hit ? "hit" : "stale-use";
        _appendAppDebug("[ROUTE-CACHE] " + what + " reason=" + result.reason + tail +
                        " count=" + QString::number(entry->routes.size()));
      } else {
        const QStringList routes = result.routes.value_or(QStringList());
        setRoutes(routes);
        if (!routes.isEmpty())
          cache.save(result.contentHash.value_or(QString()), result.etag.value_or(QString()),
                     result.lastModified.value_or(QString()), routeUrl, routes, key);
        _appendAppDebug("[ROUTE-CACHE] refresh reason=" + result.reason + tail +
                        " count=" + QString::number(routes.size()));
      }
      _notify();
      co_return;
    }
    _appendAppDebug("[ROUTE-CACHE] miss reason=no-local" + tail);
    const RouteTableProbeResult result =
        co_await repository.downloadRouteTableWithMeta(token, progress, routeUrl);
    if (!_alive(self)) co_return;
    const QStringList routes = result.routes.value_or(QStringList());
    setRoutes(routes);
    if (!routes.isEmpty()) {
      cache.save(result.contentHash.value_or(QString()), result.etag.value_or(QString()),
                 result.lastModified.value_or(QString()), routeUrl, routes, key);
      _appendAppDebug("[ROUTE-CACHE] miss reason=" + result.reason + tail +
                      " count=" + QString::number(routes.size()));
    }
  } catch (const std::exception& e) {
    if (!_alive(self)) co_return;
    DevLog("AppController", "downloadRouteTable failed, continue without routes: " + ErrorText(e));
    _appendAppDebug("[ROUTE-CACHE] probe-fail reason=download:" + ErrorText(e));
  }
}

QCoro::Task<VpnStatus> AppController::_waitForTerminalStatus() {
  QPointer<AppController> self(this);
  const qint64 start = _scheduler.monotonicMs();
  std::shared_ptr<AbortSignal> abort = _flowAbort ? _flowAbort->signal : nullptr;
  while (_scheduler.monotonicMs() - start < kTerminalWaitMs) {
    VpnStatus seen = VpnStatus::connecting;
    const qint64 asked = _scheduler.monotonicMs();
    try {
      seen = co_await vpn.getStatus();
      // The channel client reads a query that ran out of time as disconnected; here that would
      // end a tunnel that is still coming up, so a late answer counts as still connecting.
      if (seen == VpnStatus::disconnected && _scheduler.monotonicMs() - asked >= kStatusQueryMs)
        seen = VpnStatus::connecting;
    } catch (const std::exception& e) {
      DevLog("AppController", "terminal wait: getStatus failed: " + ErrorText(e));
      seen = VpnStatus::connecting;
    }
    if (!_alive(self)) co_return VpnStatus::error;
    if (seen == VpnStatus::connected || seen == VpnStatus::error ||
        seen == VpnStatus::disconnected)
      co_return seen;
    if (abort && abort->fired()) co_return VpnStatus::error;
    co_await _scheduler.delay(kTerminalPauseMs);
    if (!_alive(self)) co_return VpnStatus::error;
    if (abort && abort->fired()) co_return VpnStatus::error;
  }
  co_return VpnStatus::error;
}

QCoro::Task<void> AppController::_resetStuckConnectingState() {
  QPointer<AppController> self(this);
  if (!Settling(status)) co_return;
  DevLog("AppController",
         "_resetStuckConnectingState: status=" + toText(status) + ", forcing disconnect");
  co_await _disconnectWithin(kResetDisconnectMs);
  if (!_alive(self)) co_return;
  if (Settling(status)) status = VpnStatus::error;
}

void AppController::_armConnectWatchdog() {
  if (_disposed) return;
  connectWatchdog = _scheduler.createTimer();
  connectWatchdog->start(kWatchdogMs, true, [this] { _onConnectWatchdog(); });
}

void AppController::_cancelConnectWatchdog() { connectWatchdog.reset(); }

void AppController::_onConnectWatchdog() {
  if (_disposed || !isBusy) return;
  if (!errorMessage)
    errorMessage = _s()[u"err_connect_failed"] + QStringLiteral(": 连接超时（状态回调未返回）");
  if (_flowAbort) {
    // The connect that runs ends itself now: it resets the host, sets the error state, frees
    // isBusy in its final block and notifies.
    _flowAbort->signal->fire();
    return;
  }
  // No connect runs (a disconnect holds isBusy): it frees isBusy itself.
}

// ---------------------------------------------------------------------------------------------
// Transport

QCoro::Task<void> AppController::_refreshDataTransport() {
  QPointer<AppController> self(this);
  if (status != VpnStatus::connected && status != VpnStatus::connecting) co_return;
  _appendAppDebug("refreshDataTransport begin");
  try {
    const std::optional<QString> got = co_await vpn.getDataTransport();
    if (!_alive(self)) co_return;
    _appendAppDebug("refreshDataTransport got=" + got.value_or(QStringLiteral("null")));
    std::optional<QString> value;
    if (got && (*got == "tcp" || *got == "udp")) value = got;
    if (!value && selectedProtocol == VpnProtocol::wireguard) value = QStringLiteral("udp");
    if (value != dataTransport) {
      dataTransport = value;
      _notify();
    }
  } catch (const std::exception& e) {
    if (!_alive(self)) co_return;
    DevLog("AppController", "refreshDataTransport failed: " + ErrorText(e));
  }
}

void AppController::_startTransportPolling() {
  if (_disposed) return;
  _appendAppDebug("startTransportPolling");
  transportPollTimer = _scheduler.createTimer();
  _refreshDataTransport();
  transportPollTimer->start(kTransportPollMs, false, [this] { _refreshDataTransport(); });
}

void AppController::_stopTransportPolling() { transportPollTimer.reset(); }

// ---------------------------------------------------------------------------------------------
// Disconnect

QCoro::Task<void> AppController::disconnect() {
  QPointer<AppController> self(this);
  DevLog("AppController", "disconnect() called");
  if (status == VpnStatus::disconnected && !isBusy) co_return;
  disconnectRequested = true;
  const QString before = toText(status);
  status = VpnStatus::disconnecting;
  const bool wasBusy = isBusy;
  isBusy = true;
  _appendSessionLog(QStringLiteral("开始断开连接"));
  _appendAppDebug("disconnect start status=" + before + " busy=" + (wasBusy ? "true" : "false") +
                  "\nstack=(not available)");
  _notify();
  if (!_alive(self)) co_return;
  try {
    QCoro::Task<void> native = vpn.disconnect();
    QCoro::Task<LimitOutcome> limited = WithLimit(_scheduler, std::move(native), kDisconnectMs, nullptr);
    co_await std::move(limited);
  } catch (const std::exception& e) {
    if (!_alive(self)) co_return;
    DevLog("AppController", "disconnect() error (ignored): " + ErrorText(e));
    _appendSessionLog(QStringLiteral("断开过程异常（已忽略）: ") + ErrorText(e));
  }
  if (!_alive(self)) co_return;
  status = VpnStatus::disconnected;
  isBusy = false;
  _onDisconnected();
  _appendSessionLog(QStringLiteral("已断开连接"));
  _appendAppDebug("disconnect done");
  _disconnectRequestedTimer = _scheduler.createTimer();
  _disconnectRequestedTimer->start(kDisconnectRequestedMs, true,
                                   [this] { disconnectRequested = false; });
  _notify();
}

// ---------------------------------------------------------------------------------------------
// UI disconnect guard

void AppController::armUiDisconnectGuard(int ms) {
  uiDisconnectGuardUntil = _scheduler.now().addMSecs(ms);
  _appendAppDebug("armUiDisconnectGuard until=" + uiDisconnectGuardUntil->toString(Qt::ISODateWithMs) +
                  " (" + QString::number(ms) + "ms)");
}

bool AppController::isUiDisconnectGuarded() {
  if (!uiDisconnectGuardUntil) return false;
  if (_scheduler.now() < *uiDisconnectGuardUntil) return true;
  uiDisconnectGuardUntil.reset();
  return false;
}

// ---------------------------------------------------------------------------------------------
// Pure steps

bool AppController::_isGlobalNode(const ZuNode& node) {
  const QString name = node.name.toLower();
  if (name.contains(QStringLiteral("全局")) || name.contains(QStringLiteral("global"))) return true;
  const QUrl url(node.url);
  const QString path = (url.isValid() ? url.path() : node.url).toLower();
  static const QRegularExpression kAll(QStringLiteral("(?:^|/)[^/]*-all(?:/|$)"));
  return kAll.match(path).hasMatch();
}

bool AppController::_wantFullTunnel(const ZuNode& node) const {
  if (!splitRoutingEnabled) return true;
  return _isGlobalNode(node);
}

ZuNode AppController::_buildConnectNode(const ZuNode& node, VpnProtocol protocol) const {
  if (protocol != VpnProtocol::wireguard || !userConfig || !userConfig->wireguard) return node;
  const WireGuardUserConfig& wg = *userConfig->wireguard;
  ZuNode copy = node;
  if (!wg.privatekey.isEmpty()) copy.clientPrivateKey = wg.privatekey;
  if (!wg.ipaddress.isEmpty()) copy.clientIpAddress = wg.ipaddress;
  return copy;
}

NetworkConfig AppController::_buildEffectiveNetworkConfig(VpnProtocol, const ZuNode& node,
                                                          const NetworkConfig& config) {
  NetworkConfig effective = config;
  const QStringList source = config.dnsServers.isEmpty() ? node.dnsServers : config.dnsServers;
  QStringList dns;
  for (const QString& d : source)
    if (!d.isEmpty() && !dns.contains(d)) dns.append(d);
  for (const char* fallback : {"8.8.8.8", "1.1.1.1"})
    if (!dns.contains(QString::fromLatin1(fallback))) dns.append(QString::fromLatin1(fallback));
  effective.dnsServers = dns;
  return effective;
}

// ---------------------------------------------------------------------------------------------
// Connect-after-elevation hand-off

QString AppController::_connectAfterElevateFlagPath() {
  QString base = qEnvironmentVariable("LOCALAPPDATA");
  if (base.isEmpty()) base = qEnvironmentVariable("USERPROFILE");
  if (!base.isEmpty()) return base + "\\Tobrelquin\\connect_after_elevate.flag";
  return QCoreApplication::applicationDirPath() + "\\connect_after_elevate.flag";
}

QCoro::Task<bool> AppController::consumePendingConnectAfterElevate() {
  bool result = false;
  const QString path = _connectAfterElevateFlagPath();
  try {
    QFile file(path);
    if (file.exists()) {
      result = true;
      QString body;
      if (file.open(QIODevice::ReadOnly)) body = QString::fromUtf8(file.readAll());
      file.close();
      if (!QFile::remove(path)) throw std::runtime_error("cannot delete the flag file");
      _appendAppDebug("consumePendingConnectAfterElevate FILE hit path=" + path + " body=" + body);
    } else {
      _appendAppDebug("consumePendingConnectAfterElevate FILE miss path=" + path);
    }
  } catch (const std::exception& e) {
    DevLog("AppController", "consumePendingConnectAfterElevate file: " + ErrorText(e));
    _appendAppDebug("consumePending FILE error: " + ErrorText(e));
  }
  try {
    if (_preferences->getBool("pending_connect_after_elevate").value_or(false)) {
      _preferences->remove("pending_connect_after_elevate");
      _appendAppDebug("consumePendingConnectAfterElevate PREFS hit");
      result = true;
    }
  } catch (const std::exception& e) {
    DevLog("AppController", "consumePendingConnectAfterElevate prefs: " + ErrorText(e));
  }
  if (result) armUiDisconnectGuard();
  co_return result;
}
