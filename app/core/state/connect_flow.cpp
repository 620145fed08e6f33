/*
 * Runs one VPN connect from the press to connected or failed, and the disconnect that can cut it
 * short. connect() checks the preconditions and copies the session into a Run, which _connectFlow
 * takes through elevation, internet probe, network config, route table, host connect and routes.
 * Stopping is cooperative: the reason is recorded on the Run, its signal is fired, and the steps
 * notice it after their awaits. Those checks ask a local copy of the alive hook first, because the
 * controller and its members may be gone when a coroutine resumes. _finish ends the runs that got
 * past the probe.
 */
#include "app/core/state/connect_flow.h"

#include <QFile>
#include <QFileInfo>

#include "app/core/api/api_exception.h"
#include "app/core/i18n/app_strings.h"
#include "app/core/repositories/backend_repository.h"
#include "app/core/services/preferences_store.h"
#include "app/core/services/route_table_cache.h"
#include "app/core/services/vpn_service.h"
#include "app/core/state/connection_watch.h"
#include "app/core/state/logs.h"
#include "app/core/state/nodes.h"
#include "app/core/state/session.h"
#include "app/core/state/toggles.h"
#include "app/core/utils/dev_log.h"
#include "app/core/utils/log_text.h"
#include "app/core/utils/private_file.h"
#include "app/core/utils/with_limit.h"
#include "platform/paths/paths.h"

namespace {

// kDisconnectMs bounds the user's own disconnect, kResetDisconnectMs the ones the flow issues to
// clean up after itself. kDisconnectRequestedMs is how long connected reports are still held off
// once a disconnect is over.
constexpr int kNativeConnectMs = 90000;
constexpr int kResetDisconnectMs = 3000;
constexpr int kDisconnectMs = 2000;
constexpr int kDisconnectRequestedMs = 2000;
constexpr int kGuardRearmMs = 8000;
// A channel error containing this text means the host's answer could not be decoded, not that the
// host refused. _askHost lets it pass for tolerant calls, and _failure gives it a wording of its
// own.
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

// The flow was stopped (the watchdog, a disconnect, another session); the run says why.
class FlowStopped : public std::exception {
 public:
  const char* what() const noexcept override { return "connect stopped"; }
};

// The controller went away during an await: nothing more of the flow may run.
class ControllerGone : public std::exception {
 public:
  const char* what() const noexcept override { return "controller gone"; }
};

QString ErrorText(const std::exception& e) { return QString::fromUtf8(e.what()); }

// auto_ would come out as ssl here, but connect() has resolved it before a Run gets its protocol.
QString ProtocolName(VpnProtocol p) {
  return p == VpnProtocol::wireguard ? QStringLiteral("wireguard") : QStringLiteral("ssl");
}

// Throws FlowStopped when the flow was stopped, ConnectTimeout when the limit passed.
QCoro::Task<void> Guarded(Scheduler& scheduler, QCoro::Task<void> task, int limitMs,
                          std::shared_ptr<AbortSignal> abort) {
  // An error of the task itself comes through the await unchanged, so callers can still catch
  // ChannelError and the like. Only the two early endings become exceptions here.
  QCoro::Task<LimitOutcome> limited = WithLimit(scheduler, std::move(task), limitMs, abort);
  const LimitOutcome outcome = co_await std::move(limited);
  if (outcome == LimitOutcome::aborted) throw FlowStopped();
  if (outcome == LimitOutcome::timedOut) throw ConnectTimeout();
}

// Guarded takes a void task, so the value is parked in storage shared by this coroutine and its
// waiter. After a stop the waiter may leave first, and the late write then still has a valid
// target.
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
  // Guarded returns normally only when the task ran to its end, so the optional holds a value by
  // now.
  co_return std::move(**out);
}

}  // namespace

// One connect attempt. The steps hold it by shared pointer as well as _connectRun does, so a step
// that resumes late still reads its own run, even when a newer one has taken its place in
// _connectRun.
struct ConnectFlow::Run {
  std::shared_ptr<AbortSignal> signal = std::make_shared<AbortSignal>();
  Stop stop = Stop::none;
  int session = 0;   // the session's number at the start
  int busyTake = 0;  // the controller's busy take once this connect set isBusy
  // Set just before the host's connect call. A run ended by another session sends the host a
  // disconnect only if this is true.
  bool askedHost = false;
  // Set once the terminal status was connected; a disconnect after that is not reported as a
  // cancelled connect.
  bool reachedConnected = false;
  // The session it started with, taken once: nothing later reads the controller's session.
  ZuNode node, connectNode;
  VpnProtocol protocol = VpnProtocol::ssl;
  QString token, username, password, cacheKey;
  std::optional<QString> apiBase;
  std::optional<UserConfig> userConfig;
  std::optional<ZuInfo> zuInfo;
  QList<ZuNode> nodes;
  // Decided once before the host's connect and used again for the network config and the default
  // route, so the three agree even if the split toggle is changed in between.
  bool fullTunnel = false;
};

ConnectFlow::ConnectFlow(Scheduler& scheduler, VpnService& vpn, BackendRepository& repository,
                         Session& session, Nodes& nodes, const Toggles& toggles,
                         ConnectionWatch& connection, Logs& logs,
                         std::shared_ptr<PreferencesStore> preferences,
                         QString routeTableCacheFolder, Hooks hooks)
    : _scheduler(scheduler),
      _vpn(vpn),
      _repository(repository),
      _session(session),
      _nodes(nodes),
      _toggles(toggles),
      _connection(connection),
      _logs(logs),
      _preferences(std::move(preferences)),
      _routeTableCacheFolder(std::move(routeTableCacheFolder)),
      _hooks(std::move(hooks)) {}

// ---------------------------------------------------------------------------------------------
// Stops

void ConnectFlow::_stopConnectRun(Stop reason) {
  // The first reason stands: a disconnect pressed after the watchdog has stopped the run does not
  // replace Stop::watchdog.
  if (!_connectRun || _connectRun->stop != Stop::none) return;
  // The reason is written before the signal fires, so a step woken by the signal finds it in
  // place.
  _connectRun->stop = reason;
  _connectRun->signal->fire();
}

void ConnectFlow::sessionChanged() { _stopConnectRun(Stop::session); }

// A recorded reason comes first. Without one, a session number that has moved on counts as
// Stop::session: a run started at number 4 is stopped as soon as the session is at 5, even if
// sessionChanged() was not called.
ConnectFlow::Stop ConnectFlow::_connectStopped(const Run& run) const {
  if (run.stop != Stop::none) return run.stop;
  return _session.number() == run.session ? Stop::none : Stop::session;
}

// A late ending must not drop a newer run, so _connectRun is cleared only while it still points at
// this one. For the same reason freeBusy is handed the take that belongs to this run.
void ConnectFlow::_releaseConnectRun(const std::shared_ptr<Run>& run) {
  if (_connectRun == run) _connectRun.reset();
  _hooks.freeBusy(run->busyTake);
}

void ConnectFlow::_onConnectWatchdog() {
  if (!_hooks.alive() || !_hooks.isBusy()) return;
  // No connect runs (a disconnect or a switch holds isBusy and frees it itself), or the one that
  // runs is already ending: no time-out to report.
  if (!_connectRun || _connectRun->stop != Stop::none) return;
  // A text that is already shown is kept. The time-out text has to be set before the stop, because
  // _connectFlow reports no failure text for a run that was stopped.
  if (!_hooks.error())
    _hooks.setError(_hooks.strings()[u"err_connect_failed"] +
                    QStringLiteral(": 连接超时（状态回调未返回）"));
  // The connect ends itself now: it resets the host, sets the error state, frees isBusy in its
  // final block and notifies.
  _stopConnectRun(Stop::watchdog);
}

// ---------------------------------------------------------------------------------------------
// Connect

QCoro::Task<void> ConnectFlow::connect() {
  if (_hooks.isBusy()) co_return;
  // Busy before the first await, so a second press while the elevation answer is out does
  // nothing; a refused precondition frees it again.
  auto run = std::make_shared<Run>();
  run->busyTake = _hooks.takeBusy();
  run->session = _session.number();
  // For refusals before _connectRun is set: only the busy take has to be given back.
  // _checkElevation has its own version, which releases the whole run.
  const auto refuse = [this, &run](const QString& text) {
    _hooks.freeBusy(run->busyTake);
    _hooks.setError(text);
    _hooks.notify();
  };
  const AppStrings& s = _hooks.strings();
  if (_session.accessToken().isEmpty()) co_return refuse(s[u"err_need_relogin"]);
  std::optional<ZuNode> chosen = _session.selectedNode();
  if (!chosen) {
    const QList<ZuNode> nodes = _hooks.availableNodes();
    if (!nodes.isEmpty()) chosen = nodes.first();
  }
  if (!chosen) co_return refuse(s[u"err_no_node"]);
  const ZuNode node = *chosen;
  const QString failed = s[u"err_connect_failed"];
  if (node.url.trimmed().isEmpty()) co_return refuse(failed + QStringLiteral(": 节点地址为空"));
  // A node set to auto_ takes the protocol selected in _nodes, and ssl if that is auto_ too. With
  // the node on auto_ and the selection on wireguard, the run uses wireguard and the key check
  // below applies.
  VpnProtocol protocol = node.protocol;
  if (protocol == VpnProtocol::auto_) protocol = _nodes.selectedProtocol();
  if (protocol == VpnProtocol::auto_) protocol = VpnProtocol::ssl;
  if (protocol == VpnProtocol::wireguard) {
    const std::optional<UserConfig>& config = _session.userConfig();
    // The conditional yields a temporary optional, which the const reference keeps alive until the
    // end of the block.
    const auto& wg = config ? config->wireguard : std::nullopt;
    if (!wg || wg->privatekey.isEmpty() || wg->ipaddress.isEmpty())
      co_return refuse(failed +
                       QStringLiteral(": WireGuard 客户端配置缺失（私钥或地址为空）"));
  }

  run->node = node;
  run->protocol = protocol;
  run->token = _session.accessToken();
  run->username = _session.username();
  run->password = _session.password();
  run->apiBase = _session.tokenBase();
  run->userConfig = _session.userConfig();
  run->zuInfo = _session.zuInfo();
  run->cacheKey = _routeCacheServiceKey();
  run->nodes = _hooks.availableNodes();
  run->connectNode = _buildConnectNode(node, protocol, run->userConfig);
  // Registered last. A stop can reach the run only from here on, and nothing above awaits, so none
  // has been missed since the session was copied.
  _connectRun = run;
  co_await _connectFlow(run);
}

// From the elevation query on: every step checks that the run still stands after its await.
QCoro::Task<void> ConnectFlow::_connectFlow(std::shared_ptr<Run> run) {
  const std::function<bool()> alive = _hooks.alive;
  // False means the step has already ended the run itself, or that the controller is gone. Either
  // way _finish must not follow.
  if (!co_await _checkElevation(run)) co_return;
  _beginConnecting(*run);
  // There was no await here, but _beginConnecting has just notified, and a listener may have taken
  // the controller down.
  if (!alive()) co_return;
  if (!co_await _checkOnline(run)) co_return;

  // The failure is carried out of the handler because C++ allows no co_await inside a catch block,
  // and _finish has to be awaited.
  std::exception_ptr failure;
  try {
    co_await _fetchNetworkConfig(run);
    if (const std::optional<QString> routeUrl = _routeTableUrl(*run)) {
      // A failed download does not fail the connect: _updateRouteTable catches the error and the
      // flow goes on without fresh routes. What ends the flow here is a stop.
      QCoro::Task<void> update = _updateRouteTable(run, *routeUrl);
      QCoro::Task<void> guarded = Guarded(_scheduler, std::move(update), 0, run->signal);
      co_await std::move(guarded);
      if (!alive()) throw ControllerGone();
      if (_stopped(*run)) throw FlowStopped();
    }
    // Armed only now, so that a slow route table download does not use up the time meant for the
    // host's connect.
    _connection._armConnectWatchdog();
    // Custom split routes are kept on their screen only; the host's operations carry none.
    run->fullTunnel = _wantFullTunnel(run->connectNode, _toggles.splitRoutingEnabled());
    co_await _askHostToConnect(run);

    // Named: a temporary converted inside the awaited call would not outlive it safely.
    const std::function<bool()> stopped = [this, run] { return _stopped(*run); };
    QCoro::Task<VpnStatus> waiting = _connection._waitForTerminalStatus(stopped);
    const VpnStatus terminal = co_await std::move(waiting);
    if (!alive()) throw ControllerGone();
    // The wait can also end because stopped() turned true, so the stop is checked before the
    // status is taken as the outcome.
    if (_stopped(*run)) throw FlowStopped();

    if (terminal != VpnStatus::connected) {
      co_await _onConnectFailed(run);
    } else {
      co_await _onReachedConnected(run);
      if (_session.networkConfig()) co_await _applyNetworkConfig(run);
      co_await _applyDefaultRoute(run);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // ControllerGone ends here too: it is thrown only once the controller is gone.
  if (!alive()) co_return;
  bool tearDown = false;
  // A failure's text, unless the flow was stopped: then the text is the stop's, or nobody's.
  if (failure && !_stopped(*run)) {
    const Failure seen = _failure(failure);
    if (!seen.text.isEmpty()) _hooks.setError(seen.text);
    tearDown = seen.tearDown;
  }
  co_await _finish(run, tearDown);
}

// Turns an exception into the text to show. An empty text means there is nothing to report.
// tearDown is set for DefaultRouteFailed alone, where the tunnel is up but must not stay up.
ConnectFlow::Failure ConnectFlow::_failure(const std::exception_ptr& failure) const {
  const QString failed = _hooks.strings()[u"err_connect_failed"];
  // Rethrown to sort it by type. The handler for std::exception has to stay below the specific
  // ones, since it would catch them too, ConnectTimeout for example.
  try {
    std::rethrow_exception(failure);
  } catch (const FlowStopped&) {
    // The stop's own ending follows.
  } catch (const DefaultRouteFailed& e) {
    return {failed + ": " + e.text, true};
  } catch (const ApiException& e) {
    return {failed + ": " + e.message};
  } catch (const ConnectTimeout&) {
    return {failed + QStringLiteral(": 连接超时（原生插件未及时返回）")};
  } catch (const ChannelError& e) {
    if (e.text().contains(kMissingExtensionByte))
      return {failed + QStringLiteral(": 原生返回编码异常（请检查节点地址/原生插件编码）")};
    return {failed + ": " + e.text()};
  } catch (const ChannelFormatError& e) {
    return {failed + QStringLiteral(": 接口返回编码异常（请检查服务端/插件返回编码）: ") +
            e.message()};
  } catch (const std::exception& e) {
    return {failed + ": " + ErrorText(e)};
  } catch (...) {
  }
  // Reached for FlowStopped and for anything not derived from std::exception: no text and no
  // teardown.
  return {};
}

QCoro::Task<bool> ConnectFlow::_checkElevation(std::shared_ptr<Run> run) {
  const std::function<bool()> alive = _hooks.alive;
  // Stays empty when the query throws. That is kept apart from an answer of false, because the two
  // are refused with different texts.
  std::optional<bool> elevated;
  QString elevationError;
  try {
    QCoro::Task<bool> query = _vpn.isElevated();
    elevated = co_await UnlessStopped(_scheduler, std::move(query), run->signal);
  } catch (const FlowStopped&) {
  } catch (const std::exception& e) {
    elevationError = ErrorText(e);
  }
  if (!alive()) co_return false;
  // Checked before the answer is looked at: a stop also leaves elevated empty and would otherwise
  // be reported as a failed permission check.
  if (_stopped(*run)) {
    co_await _endStoppedEarly(run);
    co_return false;
  }
  // The run is registered by now, so it is released as a whole. The connection status needs no
  // reset, as _beginConnecting has not run yet.
  const auto refuse = [this, &run](const QString& text) {
    _releaseConnectRun(run);
    _hooks.setError(text);
    _hooks.notify();
  };
  const QString failed = _hooks.strings()[u"err_connect_failed"];
  if (!elevated) {
    const QString text = failed + QStringLiteral(": 权限检查失败: ") + elevationError;
    _logs.appendSession(QStringLiteral("连接失败: ") + text);
    refuse(text);
    co_return false;
  }
  if (!*elevated) {
    _logs.appendSession(
        QStringLiteral("连接失败: 进程未提权（manifest 应为 requireAdministrator）"));
    _logs.appendAppDebug("connect: not elevated (no restartElevated; refuse)");
    refuse(failed + QStringLiteral(
                        ": 需要管理员权限以创建虚拟网卡/路由。请右键以管理员身份运行，"
                        "或重新安装后从开始菜单启动（将自动请求管理员权限）。"));
    co_return false;
  }
  co_return true;
}

// Clears what the last attempt left behind and shows connecting. From here on each ending has to
// bring the status back out of connecting, which the refusals before this point did not need to
// do.
void ConnectFlow::_beginConnecting(const Run& run) {
  const ZuNode& node = run.node;
  _hooks.setError(std::nullopt);
  _hooks.clearKicked();
  _connection.setStatus(VpnStatus::connecting);
  _routeDownloadProgress = 0;
  const QString endpoint = node.url + ":" + QString::number(node.port);
  _logs.appendSession(QStringLiteral("开始连接: ") + log_text::controlsEscaped(node.name) + " (" +
                      log_text::controlsEscaped(endpoint) + ") 协议=" + ProtocolName(run.protocol));
  _logs.appendAppDebug("connect start node=" + endpoint +
                       " protocol=" + ProtocolName(run.protocol));
  _hooks.notify();
}

QCoro::Task<bool> ConnectFlow::_checkOnline(std::shared_ptr<Run> run) {
  const std::function<bool()> alive = _hooks.alive;
  // Starts as true, so a probe that throws does not block the connect; only a clear answer of
  // false does.
  bool online = true;
  try {
    QCoro::Task<bool> probe = _hooks.probeInternet();
    online = co_await UnlessStopped(_scheduler, std::move(probe), run->signal);
  } catch (const FlowStopped&) {
  } catch (const std::exception& e) {
    DevLog("AppController", "internet probe failed (ignored): " + ErrorText(e));
  }
  if (!alive()) co_return false;
  if (_stopped(*run)) {
    co_await _endStoppedEarly(run);
    co_return false;
  }
  if (online) co_return true;
  _releaseConnectRun(run);
  // _beginConnecting has set connecting, but the host has not been asked for anything yet, so
  // putting the status back is enough and no disconnect is sent.
  _connection.setStatus(VpnStatus::disconnected);
  const QString text = _hooks.strings()[u"err_network_unavailable"];
  _hooks.setError(text);
  _logs.appendSession(QStringLiteral("连接失败: ") + text);
  _hooks.notify();
  co_return false;
}

// When this returns normally, the session holds a network config: the fetched one, or a minimal
// one made of the node's DNS servers and the run's node list. _routeTableUrl relies on that.
QCoro::Task<void> ConnectFlow::_fetchNetworkConfig(std::shared_ptr<Run> run) {
  const std::function<bool()> alive = _hooks.alive;
  try {
    QCoro::Task<NetworkConfig> fetch = _repository.fetchNetworkConfig(run->token, run->apiBase);
    NetworkConfig fetched = co_await UnlessStopped(_scheduler, std::move(fetch), run->signal);
    if (!alive()) throw ControllerGone();
    if (_stopped(*run)) throw FlowStopped();
    _session.setNetworkConfig(fetched);
    co_return;
  } catch (const FlowStopped&) {
    // FlowStopped and ControllerGone derive from std::exception, so without these two handlers the
    // fallback below would swallow them and the connect would go on.
    throw;
  } catch (const ControllerGone&) {
    throw;
  } catch (const std::exception& e) {
    // The request may have failed while the run was being ended. The fallback must not be written
    // then, since the session may already be another one.
    if (!alive()) throw ControllerGone();
    if (_stopped(*run)) throw FlowStopped();
    DevLog("AppController",
           "fetchNetworkConfig failed, fallback to minimal config: " + ErrorText(e));
  }
  NetworkConfig minimal;
  minimal.dnsServers = run->node.dnsServers;
  minimal.nodes = run->nodes;
  _session.setNetworkConfig(minimal);
}

// The first source that has a value decides, even if the value is empty: a forced URL that is
// present but empty gives nullopt, and the one in zuInfo is not tried. The session must hold a
// network config, because the last branch reads it unchecked.
std::optional<QString> ConnectFlow::_routeTableUrl(const Run& run) const {
  std::optional<QString> routeUrl;
  if (run.userConfig && run.userConfig->forcedRouteTableUrl)
    routeUrl = run.userConfig->forcedRouteTableUrl;
  else if (run.zuInfo && run.zuInfo->routeTableUrl)
    routeUrl = run.zuInfo->routeTableUrl;
  else if (_session.networkConfig()->routeTableUrl)
    routeUrl = _session.networkConfig()->routeTableUrl;
  if (!routeUrl || routeUrl->isEmpty()) return std::nullopt;
  return routeUrl;
}

// Awaits one host call under the run's signal and the call's own limit. With decodeTolerant an
// answer that cannot be decoded is logged and the flow goes on; other channel errors reach the
// caller. The step, label and goingOn texts serve the logs only.
QCoro::Task<void> ConnectFlow::_askHost(std::shared_ptr<Run> run, QCoro::Task<void> call,
                                        HostCall how) {
  const std::function<bool()> alive = _hooks.alive;
  // The host's connect leaves step empty, so it gets no before and after lines.
  if (!how.step.isEmpty()) _logs.appendAppDebug("connect: before " + how.step + how.detail);
  try {
    QCoro::Task<void> guarded = Guarded(_scheduler, std::move(call), how.limitMs, run->signal);
    co_await std::move(guarded);
  } catch (const ChannelFormatError& e) {
    if (!how.decodeTolerant) throw;
    DevLog("AppController", how.label + " response decode failed, " + how.goingOn + ": " +
                                e.message());
  } catch (const ChannelError& e) {
    // Tolerance covers the undecodable answer only: a tolerant call still fails on a channel error
    // without that marker.
    if (!how.decodeTolerant || !e.text().contains(kMissingExtensionByte)) throw;
    DevLog("AppController", how.label + " codec issue, " + how.goingOn + ": " + e.text());
  }
  // Also reached after a tolerated decode error, so a stop is noticed on that path too.
  if (!alive()) throw ControllerGone();
  if (_stopped(*run)) throw FlowStopped();
  if (!how.step.isEmpty()) _logs.appendAppDebug("connect: after " + how.step);
}

QCoro::Task<void> ConnectFlow::_askHostToConnect(std::shared_ptr<Run> run) {
  const std::optional<NetworkConfig>& config = _session.networkConfig();
  const QStringList routes = config ? config->routes : QStringList();
  // Set before the call is made, because a QCoro task starts running when it is created: the host
  // may have been asked before _askHost begins to wait.
  run->askedHost = true;
  QCoro::Task<void> native = _vpn.connect(run->connectNode, run->protocol, run->username,
                                          run->password, routes, !run->fullTunnel, run->signal);
  HostCall how;
  how.limitMs = kNativeConnectMs;
  // Passing over a decode error does not count as connected. _connectFlow waits for the terminal
  // status next, and that decides.
  how.decodeTolerant = true;
  how.label = QStringLiteral("platform connect");
  how.goingOn = QStringLiteral("continue waiting status");
  co_await _askHost(run, std::move(native), how);
}

// Reports through the error hook and throws nothing for the failed connect itself. _connectFlow
// thus reaches _finish without an exception, and _finish finds the failure by asking for the
// error.
QCoro::Task<void> ConnectFlow::_onConnectFailed(std::shared_ptr<Run> run) {
  const std::function<bool()> alive = _hooks.alive;
  std::optional<QString> last;
  try {
    // If this fails, only the detail is lost: the general text is shown without the host's reason.
    last = co_await _vpn.getLastError();
  } catch (const std::exception& e) {
    DevLog("AppController", "getLastError failed: " + ErrorText(e));
  }
  if (!alive()) throw ControllerGone();
  if (_stopped(*run)) throw FlowStopped();
  const QString failed = _hooks.strings()[u"err_connect_failed"];
  const QString text = last.value_or(QString()).trimmed();
  _hooks.setError(text.isEmpty() ? failed : failed + ": " + text);
  // _finish asks for the same reset again when an error is set. That second call returns at once
  // unless the status is settling.
  co_await _resetStuckConnectingState();
  if (!alive()) throw ControllerGone();
}

QCoro::Task<void> ConnectFlow::_onReachedConnected(std::shared_ptr<Run> run) {
  const std::function<bool()> alive = _hooks.alive;
  const ZuNode& connectNode = run->connectNode;
  // Set ahead of the await below, so a disconnect that arrives during it is not reported as a
  // cancelled connect.
  run->reachedConnected = true;
  // Node and protocol are stored only after reaching connected, so a failed attempt does not
  // replace the earlier choice.
  _session.selectNode(connectNode);
  _nodes.setSelectedProtocol(run->protocol);
  _hooks.rememberNode(connectNode);
  _logs.appendAppDebug("connect: before _refreshDataTransport");
  co_await _connection._refreshDataTransport();
  if (!alive()) throw ControllerGone();
  if (_stopped(*run)) throw FlowStopped();
  const QString transport = _connection.dataTransport().value_or(QStringLiteral("unknown"));
  _logs.appendAppDebug("connect: after _refreshDataTransport=" + transport);
  _logs.appendSession(QStringLiteral("连接成功: ") + log_text::controlsEscaped(connectNode.name) +
                      " 传输=" + transport);
  _logs.appendAppDebug("connect success transport=" + transport);
}

QCoro::Task<void> ConnectFlow::_applyNetworkConfig(std::shared_ptr<Run> run) {
  const ZuNode& connectNode = run->connectNode;
  const bool fullTunnel = run->fullTunnel;
  // The adapted config is a local value for this one call; the session keeps its own unchanged.
  const NetworkConfig effective =
      _buildEffectiveNetworkConfig(run->protocol, connectNode, *_session.networkConfig());
  DevLog("AppController",
         "applyNetworkConfig: protocol=" + ProtocolName(run->protocol) +
             " dns=" + effective.dnsServers.join(",") +
             " routes=" + QString::number(effective.routes.size()) + " mtu=" +
             (effective.mtu ? QString::number(*effective.mtu) : QStringLiteral("null")) +
             " splitToggle=" + (_toggles.splitRoutingEnabled() ? "true" : "false") +
             " full=" + (fullTunnel ? "true" : "false") + " nodeDns=" +
             connectNode.dnsServers.join(",") + " nodeDoh=" + connectNode.doh.join(","));
  // Only a guard still in force is armed anew, here with 8000 ms, as the connect may have used up
  // much of it. One that has run out is not brought back.
  if (_connection.isUiDisconnectGuarded()) {
    _connection.armUiDisconnectGuard(kGuardRearmMs);
    _logs.appendAppDebug("re-arm UI disconnect guard after connect success");
  }
  QCoro::Task<void> apply = _vpn.applyNetworkConfig(effective, !fullTunnel);
  HostCall how;
  how.step = how.label = QStringLiteral("applyNetworkConfig");
  how.decodeTolerant = true;
  how.goingOn = QStringLiteral("continue");
  co_await _askHost(run, std::move(apply), how);
}

// Acts for a full tunnel and for a split one without routes. A split tunnel with 3 routes returns
// at once; with 0 it asks for the default route, but a refusal is then only logged. For a full
// tunnel a refusal fails the connect.
QCoro::Task<void> ConnectFlow::_applyDefaultRoute(std::shared_ptr<Run> run) {
  const std::function<bool()> alive = _hooks.alive;
  const bool fullTunnel = run->fullTunnel;
  const std::optional<NetworkConfig>& config = _session.networkConfig();
  // Judged by the session's config, not by the effective one that was sent to the host.
  const bool routesEmpty = !config || config->routes.isEmpty();
  if (!fullTunnel && !routesEmpty) co_return;
  const QString full = fullTunnel ? "true" : "false";
  std::optional<QString> refused;
  try {
    QCoro::Task<void> route = _vpn.applyDefaultRoute();
    HostCall how;
    how.step = QStringLiteral("applyDefaultRoute");
    how.detail = " full=" + full;
    co_await _askHost(run, std::move(route), how);
    DevLog("AppController", "applyDefaultRoute: added (full=" + full + " splitToggle=" +
                                (_toggles.splitRoutingEnabled() ? "true" : "false") +
                                " routesEmpty=" + (routesEmpty ? "true" : "false") + ")");
  } catch (const ChannelError& e) {
    // Only noted here and judged after the checks below: if the run was stopped meanwhile, it has
    // to end as stopped and not as a refused route.
    refused = e.text();
  }
  if (!refused) co_return;
  if (!alive()) throw ControllerGone();
  if (_stopped(*run)) throw FlowStopped();
  DevLog("AppController", "applyDefaultRoute failed: " + *refused);
  // A full tunnel without its default route would leave the user's traffic outside the tunnel
  // while showing "connected": that is a failed connect.
  if (fullTunnel) throw DefaultRouteFailed(*refused);
}

// The tunnel is up but unusable: take it down and keep a late connected report out.
QCoro::Task<void> ConnectFlow::_tearDownUnusable() {
  const std::function<bool()> alive = _hooks.alive;
  // The hold comes before the disconnect, so that a connected report arriving while it runs cannot
  // undo the teardown. It is released only 2000 ms after the error state is set.
  _connection.holdOffConnected();
  co_await _connection._disconnectWithin(kResetDisconnectMs);
  if (!alive()) co_return;
  _connection.tunnelTakenDown();
  _connection.setStatus(VpnStatus::error);
  _connection.releaseConnectedAfter(kDisconnectRequestedMs);
}

// The common ending once the probe has passed. Host and status are brought to rest first, then the
// watchdog is cancelled and busy freed, and the notification comes after all that, so listeners
// see the final state.
QCoro::Task<void> ConnectFlow::_finish(std::shared_ptr<Run> run, bool tearDown) {
  const std::function<bool()> alive = _hooks.alive;
  const Stop stop = _connectStopped(*run);
  if (stop != Stop::none) {
    co_await _endStoppedRun(run, stop);
    if (!alive()) co_return;
  } else if (tearDown) {
    co_await _tearDownUnusable();
    if (!alive()) co_return;
  } else if (_hooks.error()) {
    // Covers a text taken from an exception as well as the one set by _onConnectFailed, which does
    // not throw.
    co_await _resetStuckConnectingState();
    if (!alive()) co_return;
  }

  // Read only now, because the endings above may have changed both.
  const VpnStatus status = _connection.status();
  const std::optional<QString> error = _hooks.error();
  _logs.appendAppDebug("connect: finally begin status=" + toText(status) +
                       " err=" + error.value_or(QString()));
  // A newer run may have armed the watchdog for itself, and this ending must leave it running
  // then.
  if (_connectRun == run) _connection._cancelConnectWatchdog();
  _releaseConnectRun(run);
  // A connect ended by another session reports nothing into that session.
  if (stop != Stop::session && error &&
      (status == VpnStatus::error || status == VpnStatus::disconnected)) {
    _logs.appendSession(QStringLiteral("连接失败: ") + log_text::controlsEscaped(*error));
    _logs.appendAppDebug("connect fail: " + *error);
  }
  _logs.appendAppDebug("connect: finally before notifyListeners");
  _hooks.notify();
  _logs.appendAppDebug("connect: finally after notifyListeners");
}

// Ends a run stopped during the elevation query or the internet probe, which never gets to
// _finish. The flow arms its watchdog later than that, so there is none to cancel here.
QCoro::Task<void> ConnectFlow::_endStoppedEarly(std::shared_ptr<Run> run) {
  const std::function<bool()> alive = _hooks.alive;
  co_await _endStoppedRun(run, _connectStopped(*run));
  if (!alive()) co_return;
  _releaseConnectRun(run);
  _hooks.notify();
}

// Brings the host and the connection status to rest according to who stopped the run. Freeing busy
// and notifying stay with the caller.
QCoro::Task<void> ConnectFlow::_endStoppedRun(std::shared_ptr<Run> run, Stop stop) {
  const std::function<bool()> alive = _hooks.alive;
  if (stop == Stop::watchdog) {
    // Its time-out text is in place; the host's side is reset and the state is an error.
    co_await _resetStuckConnectingState();
    if (!alive()) co_return;
    const VpnStatus status = _connection.status();
    // The reset leaves a status that is not settling alone, so disconnected is turned into an
    // error here, to go with the time-out text.
    if (ConnectionWatch::isSettling(status) || status == VpnStatus::disconnected)
      _connection.setStatus(VpnStatus::error);
    co_return;
  }
  if (stop == Stop::disconnect) {
    // The disconnect has told the host and ends in disconnected itself.
    if (!run->reachedConnected)
      _hooks.setError(_hooks.strings()[u"err_connect_failed"] +
                      QStringLiteral(": CONNECT_FAILED: cancelled"));
    co_return;
  }
  // Another session is current: the host lets go of this connect, and nothing of the new
  // session is written; only the connection state goes back, while no newer connect runs.
  if (run->askedHost) {
    // A late connected report of this tunnel is kept out, unless a newer connect runs.
    const bool holdsState = _connectRun == run;
    // holdsState is remembered across the await: a hold taken here has to be released here, even
    // if a newer connect has replaced this run by then.
    if (holdsState) _connection.holdOffConnected();
    co_await _connection._disconnectWithin(kResetDisconnectMs);
    if (!alive()) co_return;
    if (holdsState) _connection.releaseConnectedAfter(kDisconnectRequestedMs);
    // Asked afresh, since a newer connect may have started during the disconnect, and the tunnel
    // state is then that one's to write.
    if (_connectRun == run) _connection.tunnelTakenDown();
  }
  const VpnStatus status = _connection.status();
  // Connecting or connected goes back to disconnected, while an error stays as it is.
  if (_connectRun == run &&
      (ConnectionWatch::isSettling(status) || status == VpnStatus::connected))
    _connection.setStatus(VpnStatus::disconnected);
}

// Does nothing unless the status is still settling. After the disconnect it is asked again: a
// final status that came in meanwhile stands, and only one that is still settling is forced to
// error.
QCoro::Task<void> ConnectFlow::_resetStuckConnectingState() {
  const std::function<bool()> alive = _hooks.alive;
  if (!ConnectionWatch::isSettling(_connection.status())) co_return;
  DevLog("AppController", "_resetStuckConnectingState: status=" + toText(_connection.status()) +
                              ", forcing disconnect");
  co_await _connection._disconnectWithin(kResetDisconnectMs);
  if (!alive()) co_return;
  if (ConnectionWatch::isSettling(_connection.status())) _connection.setStatus(VpnStatus::error);
}

// ---------------------------------------------------------------------------------------------
// Route table: the cached copy probed, or the table downloaded and cached

QString ConnectFlow::_routeCacheServiceKey() const {
  if (const auto active = _hooks.activeService()) {
    const QString id = active->id.trimmed();
    if (!id.isEmpty()) return id;
  }
  const QString portal = _session.portalUrl().trimmed();
  const QString user = _session.username().trimmed();
  if (!portal.isEmpty() || !user.isEmpty()) return portal + "|" + user;
  return QStringLiteral("unknown");
}

// Brings routes into the session. A cached table with routes is probed with its hash, etag and
// modification time, and either confirmed or replaced; without one the table is downloaded. After
// a stop Guarded no longer waits for this coroutine, which may still resume later, so current() is
// asked after each await to keep it from writing into another session.
QCoro::Task<void> ConnectFlow::_updateRouteTable(std::shared_ptr<Run> run, QString routeUrl) {
  const std::function<bool()> alive = _hooks.alive;
  // alive() has to come first: _stopped works on members that may be gone with the controller.
  const auto current = [this, alive, run] { return alive() && !_stopped(*run); };
  const QString key = run->cacheKey;
  const RouteTableCache cache(_scheduler, _routeTableCacheFolder);
  const QString token = run->token;
  const std::optional<QString> base = run->apiBase;
  const RouteTableClient::Progress progress = [this, current](double fraction) {
    // Progress calls may still come in after a stop; they are dropped here.
    if (!current()) return;
    _routeDownloadProgress = fraction;
    _hooks.notify();
  };
  const auto setRoutes = [this](const QStringList& routes) { _session.setRoutes(routes); };
  const QString tail = " service=" + key + " routeUrl=" + routeUrl;
  BackendRepository& repository = _repository;
  try {
    const std::optional<RouteTableCacheEntry> entry = cache.tryLoadEntry(routeUrl, key);
    if (entry && !entry->routes.isEmpty()) {
      const QString hash = entry->contentHash.value_or(QString());
      const QString etag = entry->etag.value_or(QString());
      const QString modified = entry->lastModified.value_or(QString());
      const RouteTableProbeResult result = co_await repository.probeRouteTable(
          token, hash, etag, modified, progress, routeUrl, base);
      if (!current()) co_return;
      // A failed probe is treated like a hit: the cached routes, possibly stale, are used rather
      // than none. The log tells the two apart.
      if (result.kind == RouteTableProbeKind::hit || result.kind == RouteTableProbeKind::error) {
        // A hit brings no new table, so progress is set to complete by hand.
        _routeDownloadProgress = 1;
        setRoutes(entry->routes);
        const QString what = result.kind == RouteTableProbeKind::hit ? "hit" : "stale-use";
        _logs.appendAppDebug("[ROUTE-CACHE] " + what +
                             " reason=" + result.reason + tail +
                             " count=" + QString::number(entry->routes.size()));
      } else {
        const QStringList routes = result.routes.value_or(QStringList());
        setRoutes(routes);
        // An empty new table clears the session's routes but is not saved, so the cached copy is
        // still there to probe at the next connect.
        if (!routes.isEmpty())
          cache.save(result.contentHash.value_or(QString()), result.etag.value_or(QString()),
                     result.lastModified.value_or(QString()), routeUrl, routes, key);
        _logs.appendAppDebug("[ROUTE-CACHE] refresh reason=" + result.reason + tail +
                             " count=" + QString::number(routes.size()));
      }
      _hooks.notify();
      co_return;
    }
    _logs.appendAppDebug("[ROUTE-CACHE] miss reason=no-local" + tail);
    const RouteTableProbeResult result =
        co_await repository.downloadRouteTableWithMeta(token, progress, routeUrl, base);
    if (!current()) co_return;
    const QStringList routes = result.routes.value_or(QStringList());
    setRoutes(routes);
    // An empty table is not cached, so the next connect downloads again instead of probing.
    if (!routes.isEmpty()) {
      cache.save(result.contentHash.value_or(QString()), result.etag.value_or(QString()),
                 result.lastModified.value_or(QString()), routeUrl, routes, key);
      _logs.appendAppDebug("[ROUTE-CACHE] miss reason=" + result.reason + tail +
                           " count=" + QString::number(routes.size()));
    }
  } catch (const std::exception& e) {
    // Asked before _logs is used, because the error may arrive after the controller is gone.
    if (!current()) co_return;
    DevLog("AppController", "downloadRouteTable failed, continue without routes: " + ErrorText(e));
    _logs.appendAppDebug("[ROUTE-CACHE] probe-fail reason=download:" + ErrorText(e));
  }
}

// ---------------------------------------------------------------------------------------------
// Disconnect

QCoro::Task<void> ConnectFlow::disconnect() {
  const std::function<bool()> alive = _hooks.alive;
  DevLog("AppController", "disconnect() called");
  // Disconnected while busy still goes on: during the elevation query a connect is running
  // although the status has not left disconnected, and it must be possible to stop it.
  if (_connection.status() == VpnStatus::disconnected && !_hooks.isBusy()) co_return;
  _connection.holdOffConnected();
  // Stops a connect that is under way; without one this does nothing, and an established tunnel is
  // simply taken down below.
  _stopConnectRun(Stop::disconnect);
  const QString before = toText(_connection.status());
  _connection.setStatus(VpnStatus::disconnecting);
  const bool wasBusy = _hooks.isBusy();
  // A take of its own, even if a connect already holds busy: the stopped run hands back its
  // earlier take while this disconnect may still be waiting for the host.
  _hooks.takeBusy();
  _logs.appendSession(QStringLiteral("开始断开连接"));
  _logs.appendAppDebug("disconnect start status=" + before +
                       " busy=" + (wasBusy ? "true" : "false") + "\nstack=(not available)");
  _hooks.notify();
  if (!alive()) co_return;
  try {
    QCoro::Task<void> native = _vpn.disconnect();
    QCoro::Task<LimitOutcome> limited =
        WithLimit(_scheduler, std::move(native), kDisconnectMs, nullptr);
    // The outcome is deliberately not looked at. After 2000 ms without an answer the state below
    // becomes disconnected all the same, just as it does after an error.
    co_await std::move(limited);
  } catch (const std::exception& e) {
    if (!alive()) co_return;
    DevLog("AppController", "disconnect() error (ignored): " + ErrorText(e));
    _logs.appendSession(QStringLiteral("断开过程异常（已忽略）: ") +
                        log_text::controlsEscaped(ErrorText(e)));
  }
  if (!alive()) co_return;
  _connection.setStatus(VpnStatus::disconnected);
  _hooks.freeBusy(std::nullopt);
  _connection.tunnelDown();
  _logs.appendSession(QStringLiteral("已断开连接"));
  _logs.appendAppDebug("disconnect done");
  // The hold set at the start stays on for another 2000 ms, so a connected report still on its way
  // does not bring the status back.
  _connection.releaseConnectedAfter(kDisconnectRequestedMs);
  _hooks.notify();
}

// ---------------------------------------------------------------------------------------------
// Connect-after-elevation hand-off

QString ConnectFlow::_connectAfterElevateFlagPath() {
  // The user's data folder, else the home folder, else beside the executable.
  QString base = QString::fromStdString(platform::paths::DataHome());
  if (base.isEmpty()) base = QString::fromStdString(platform::paths::HomeDir());
  if (!base.isEmpty()) return base + "/Tobrelquin/connect_after_elevate.flag";
  // Here the flag lies directly in the folder, without the subfolder used for the user's own
  // folders.
  return QString::fromStdString(platform::paths::ExecutableDir()) + "/connect_after_elevate.flag";
}

// Tells whether a connect was left pending, either by a flag file or by a preference. Both are
// looked at even when the first one hits, because a marker left in the other place would ask for
// one more connect at the next call.
QCoro::Task<bool> ConnectFlow::consumePendingConnectAfterElevate() {
  bool result = false;
  const QString path = _connectAfterElevateFlagPath();
  try {
    // Never read through a link: the body goes into the debug log.
    const QFileInfo file(path);
    // exists() follows links and answers false for a link whose target is missing, so links are
    // asked for separately.
    if (file.exists() || file.isSymLink()) {
      result = true;
      // The presence of the file is the request, its content is only logged. A body that cannot be
      // read becomes an empty one and the hit still counts.
      const QString body =
          QString::fromUtf8(private_file::read(path, 4096).value_or(QByteArray()));
      // remove() reports failure through its result only; the exception takes it to the log lines
      // below.
      if (!QFile::remove(path)) throw std::runtime_error("cannot delete the flag file");
      _logs.appendAppDebug("consumePendingConnectAfterElevate FILE hit path=" + path +
                           " body=" + body);
    } else {
      _logs.appendAppDebug("consumePendingConnectAfterElevate FILE miss path=" + path);
    }
  } catch (const std::exception& e) {
    DevLog("AppController", "consumePendingConnectAfterElevate file: " + ErrorText(e));
    _logs.appendAppDebug("consumePending FILE error: " + ErrorText(e));
  }
  PreferencesStore& preferences = *_preferences;
  // A try block of its own, so that trouble with the flag file does not keep the preference from
  // being read.
  try {
    if (preferences.getBool("pending_connect_after_elevate").value_or(false)) {
      // Removed before it counts: if the removal throws, the preference adds no hit.
      preferences.remove("pending_connect_after_elevate");
      _logs.appendAppDebug("consumePendingConnectAfterElevate PREFS hit");
      result = true;
    }
  } catch (const std::exception& e) {
    DevLog("AppController", "consumePendingConnectAfterElevate prefs: " + ErrorText(e));
  }
  // This is the guard that _applyNetworkConfig arms again if it is still in force once the connect
  // has succeeded.
  if (result) _connection.armUiDisconnectGuard(ConnectionWatch::kUiDisconnectGuardMs);
  co_return result;
}
