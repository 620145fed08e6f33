/*
 * Drives the VPN through calls on a host channel and turns the replies into app values and status
 * signals. A connect first gathers its arguments, with a gateway login in a worker thread for SSL
 * or a host lookup for WireGuard, and then makes one host call. Beside that, a timer polls the
 * host's status and only a change is emitted. Coroutines that touch members after a wait check a
 * QPointer first, because the service may be destroyed while they are suspended.
 */
#include "app/core/services/platform_vpn_service.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QUrl>
#include <coroutine>

#include "app/core/services/cstp_gateway_login.h"
#include "app/core/services/platform_vpn_answers.h"
#include "app/core/services/secure_store.h"
#include "app/core/services/wireguard_endpoint_messages.h"
#include "app/core/services/wireguard_endpoint_resolver.h"
#include "app/core/utils/app_debug_log.h"
#include "app/core/utils/dev_log.h"
#include "app/core/utils/with_limit.h"

namespace {

constexpr const char* kTag = "PlatformVpnService";
constexpr int kPollIntervalMs = 500;
constexpr int kQueryLimitMs = 2000;
constexpr int kDefaultMtu = 1380;

using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

EncodableValue Text(const QString& s) { return EncodableValue(s.toStdString()); }

EncodableValue TextList(const QStringList& list) {
  EncodableList out;
  out.reserve(list.size());
  for (const QString& s : list) out.emplace_back(s.toStdString());
  return EncodableValue(std::move(out));
}

// Gives none for whatever is not a string. The reply readers below turn that into an empty string,
// which _parseStatus reads as error.
std::optional<QString> AsText(const EncodableValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return QString::fromStdString(*s);
  return std::nullopt;
}

// For log lines: the reply as the host sent it.
QString Describe(const EncodableValue& v) {
  if (v.IsNull()) return "null";
  if (auto s = AsText(v)) return *s;
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<int32_t>(&v)) return QString::number(*i);
  if (const auto* i = std::get_if<int64_t>(&v)) return QString::number(*i);
  if (std::holds_alternative<EncodableMap>(v)) return "{map}";
  if (std::holds_alternative<EncodableList>(v)) return "[list]";
  return "(value)";
}

// Calls itself for the elements of lists and maps, so nested replies keep their shape. A null or a
// type not tested here becomes an invalid QVariant.
QVariant ToVariant(const EncodableValue& v) {
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  if (const auto* i = std::get_if<int32_t>(&v)) return *i;
  if (const auto* i = std::get_if<int64_t>(&v)) return QVariant::fromValue<qint64>(*i);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* s = std::get_if<std::string>(&v)) return QString::fromStdString(*s);
  if (const auto* bytes = std::get_if<std::vector<uint8_t>>(&v)) {
    return QByteArray(reinterpret_cast<const char*>(bytes->data()),
                      static_cast<qsizetype>(bytes->size()));
  }
  if (const auto* list = std::get_if<EncodableList>(&v)) {
    QVariantList out;
    for (const auto& e : *list) out.push_back(ToVariant(e));
    return out;
  }
  if (const auto* map = std::get_if<EncodableMap>(&v)) {
    QVariantMap out;
    for (const auto& [k, e] : *map) out.insert(QString::fromStdString(k), ToVariant(e));
    return out;
  }
  return {};
}

bool IsTransport(const QString& t) { return t == "tcp" || t == "udp"; }

// A 44-character key becomes its first 8 characters followed by "...(44)"; one of 17 characters or
// fewer is returned whole.
QString ShortKey(const QString& key) {
  if (key.size() <= 17) return key;
  return key.left(8) + "...(" + QString::number(key.size()) + ")";
}

// The gateway login's result, handed from its worker thread to the event loop.
struct LoginHandoff {
  std::optional<QString> cookie;
  bool done = false;
  std::coroutine_handle<> waiter;
};

// Suspends the caller until the handoff is done. The fields have no lock: the worker does not
// write them itself but posts a lambda to the application object's thread, so the awaiting
// coroutine has to run on that thread too.
class LoginAwait {
 public:
  explicit LoginAwait(std::shared_ptr<LoginHandoff> h) : _h(std::move(h)) {}
  // A coroutine destroyed while it waits must not be resumed later, so its handle is taken out of
  // the handoff, which the worker may still hold.
  ~LoginAwait() {
    if (_h) _h->waiter = {};
  }
  // If the result came before the wait began, the coroutine must go on at once, since nothing
  // would resume it later.
  bool await_ready() const noexcept { return _h->done; }
  void await_suspend(std::coroutine_handle<> waiter) noexcept { _h->waiter = waiter; }
  std::optional<QString> await_resume() { return _h->cookie; }

 private:
  std::shared_ptr<LoginHandoff> _h;
};

// Runs in the worker thread; the result goes back to the event loop's thread.
QCoro::Task<void> LoginInWorker(PlatformVpnService::GatewayLogin login, QString host, int port,
                                QString path, QString username, QString password,
                                std::shared_ptr<LoginHandoff> handoff) {
  std::optional<QString> cookie;
  try {
    cookie = co_await login(std::move(host), port, std::move(path), std::move(username),
                            std::move(password));
  } catch (const std::exception& e) {
    DevLog(kTag, QString("gateway login failed: ") + e.what());
  }
  // Posted after a caught failure too, with an empty cookie, since the waiting coroutine is
  // resumed only from here.
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [handoff, cookie] {
        handoff->cookie = cookie;
        handoff->done = true;
        if (auto h = std::exchange(handoff->waiter, {})) h.resume();
      },
      Qt::QueuedConnection);
  // Ends the worker's event loop, which lets thread->wait() in RunGatewayLogin return.
  QThread::currentThread()->quit();
}

// The login in a thread of its own that shares nothing with the app but copies of its inputs.
QCoro::Task<std::optional<QString>> RunGatewayLogin(PlatformVpnService::GatewayLogin login,
                                                    QString host, int port, QString path,
                                                    QString username, QString password) {
  auto handoff = std::make_shared<LoginHandoff>();
  auto* thread = new QThread;
  // Lives in the worker thread as the target that makes the queued call run there, and is deleted
  // when that thread finishes.
  auto* context = new QObject;
  context->moveToThread(thread);
  QObject::connect(thread, &QThread::finished, context, &QObject::deleteLater);
  thread->start();
  // The lambda copies the inputs and the handoff, so the worker holds no reference into this
  // coroutine's frame.
  QMetaObject::invokeMethod(
      context,
      [login, host, port, path, username, password, handoff] {
        LoginInWorker(login, host, port, path, username, password, handoff);
      },
      Qt::QueuedConnection);
  std::optional<QString> cookie = co_await LoginAwait(handoff);
  // A QThread must not be deleted while it runs. The result is posted before quit(), so the thread
  // may still be finishing at this point.
  thread->wait();
  delete thread;
  co_return cookie;
}

}  // namespace

PlatformVpnService::PlatformVpnService(toolkit::BinaryMessenger* messenger, QObject* parent)
    : PlatformVpnService(messenger, Deps(), parent) {}

// Empty functions in deps are replaced by the built-in ones. _scheduler is declared before
// _channel, and so initialised first, because the channel is built with it.
PlatformVpnService::PlatformVpnService(toolkit::BinaryMessenger* messenger, Deps deps,
                                       QObject* parent)
    : VpnService(parent),
      _scheduler(deps.scheduler ? *deps.scheduler : Scheduler::system()),
      _channel(messenger, _scheduler),
      _gatewayLogin(deps.gatewayLogin ? std::move(deps.gatewayLogin) : GatewayLogin(&_cstpAuthenticate)),
      _hostResolver(deps.hostResolver ? std::move(deps.hostResolver)
                                      : HostResolver(&_defaultWireGuardHostResolver)) {
  if (!deps.readSecure) {
    std::shared_ptr<SecureStore> store = SecureStore::standard();
    deps.readSecure = [store](QString key) { return store->read(std::move(key)); };
  }
  _restorePrivateKey(std::move(deps.readSecure));
  _startStatusPolling();
}

PlatformVpnService::~PlatformVpnService() { dispose(); }

// Runs on a direct call and again from the destructor, so the timer is tested before use.
// _streamClosed is set before the channel closes, so a poll that resumes because of the close
// finds the flag and emits nothing.
void PlatformVpnService::dispose() {
  if (_pollTimer) _pollTimer->stop();
  _pollTimer.reset();
  _streamClosed = true;
  _channel.close();
}

// Text that does not parse to a host is passed through whole with the node's port. With a node
// port of 8443, an https URL naming port 4443 yields 4443, but one naming 443 yields 8443, because
// a scheme's default port does not override the node's. A URL without a port reports -1 and yields
// 8443 as well.
PlatformVpnService::Endpoint PlatformVpnService::_normalizeEndpoint(const QString& url, int port) {
  const QUrl uri(url, QUrl::StrictMode);
  if (!uri.isValid() || uri.host().isEmpty()) return {url, port, QString()};
  const QString scheme = uri.scheme().toLower();
  const int explicitPort = uri.port();
  const bool isDefault = (scheme == "https" && explicitPort == 443) ||
                         (scheme == "http" && explicitPort == 80);
  return {uri.host(), explicitPort > 0 && !isDefault ? explicitPort : port, uri.path()};
}

bool PlatformVpnService::_isIpLiteral(const QString& text) {
  return wireguard_endpoint_messages::_isIpLiteral(text);
}

QCoro::Task<QString> PlatformVpnService::_resolveWireGuardServer(QString host, ZuNode node) {
  // A copy in this frame, so a resolver still running keeps its function object even if the
  // service is destroyed meanwhile.
  HostResolver resolver = _hostResolver;
  std::optional<QString> address;
  if (resolver) address = co_await resolver(host, node.doh, node.dnsServers);
  const QString trimmed = address ? address->trimmed() : QString();
  // No address, or a blank one, falls back to the host name as given.
  co_return trimmed.isEmpty() ? host : trimmed;
}

// Literal, DNS-over-HTTPS, the node's DNS servers, then the system resolver.
QCoro::Task<std::optional<QString>> PlatformVpnService::_defaultWireGuardHostResolver(
    QString host, QStringList doh, QStringList dnsServers) {
  WireGuardEndpointResolver resolver;
  // Awaited here instead of returning the inner task, because the resolver is a local of this
  // frame and has to outlive the work.
  co_return co_await resolver._defaultWireGuardHostResolver(std::move(host), std::move(doh),
                                                            std::move(dnsServers));
}

// Runs in the login's worker thread: its clients, timers and log lines belong to that thread.
QCoro::Task<std::optional<QString>> PlatformVpnService::_cstpAuthenticate(
    QString host, int port, QString path, QString username, QString password) {
  CstpGatewayLogin login({&Scheduler::system(), &PlatformVpnService::_appendDebugFile});
  co_return co_await login._cstpAuthenticate(std::move(host), port, std::move(path),
                                             std::move(username), std::move(password));
}

// A failed read is logged and leaves _privateKey empty. The key is a fallback: connect uses it
// only when the node brings none.
QCoro::Task<void> PlatformVpnService::_restorePrivateKey(SecureRead read) {
  QPointer<PlatformVpnService> self(this);
  try {
    std::optional<QString> key = co_await read("wg_client_private_key");
    if (self && key && !key->isEmpty()) _privateKey = *key;
  } catch (const std::exception& e) {
    DevLog(kTag, QString("restorePrivateKey failed: ") + e.what());
  }
}

void PlatformVpnService::_appendDebugFile(const QString& text) { AppDebugLog().append(text); }

void PlatformVpnService::_startStatusPolling() {
  if (_pollTimer) _pollTimer->stop();
  _pollTimer = _scheduler.createTimer();
  _pollTimer->start(kPollIntervalMs, false, [this] { _onPollTick(); });
}

void PlatformVpnService::_onPollTick() {
  // A slow host skips ticks instead of piling up calls.
  if (_pollInFlight || _streamClosed) return;
  // Set before the call, because _pollStatus runs at once up to its first wait and clears the flag
  // when the reply is in.
  _pollInFlight = true;
  _pollStatus();
}

QCoro::Task<void> PlatformVpnService::_pollStatus() {
  QPointer<PlatformVpnService> self(this);
  const HostReply reply = co_await _channel.invoke("getStatus", EncodableValue(), kQueryLimitMs);
  if (!self) co_return;
  // Cleared for every kind of reply, since a flag left set would stop all later polls.
  _pollInFlight = false;
  if (_streamClosed) co_return;
  switch (reply.kind) {
    case HostReply::Kind::kTimedOut:
      // The host answers at once; one that does not is busy bringing a tunnel up.
      _publish(VpnStatus::connecting);
      break;
    case HostReply::Kind::kValue:
      // A null reply means disconnected, while a reply that is not text becomes an empty string
      // and so an error.
      _publish(reply.value.IsNull()
                   ? VpnStatus::disconnected
                   : platform_vpn_answers::_parseStatus(AsText(reply.value).value_or(QString())));
      break;
    default:
      // A repeated failure publishes nothing new.
      if (_lastStatus != VpnStatus::error) {
        _lastStatus = VpnStatus::error;
        emit statusStream(VpnStatus::error);
      }
      break;
  }
}

// _lastStatus starts empty, so the first status is emitted whatever it is. It is updated before
// the signal, so a slot that leads back here with the same status emits nothing.
void PlatformVpnService::_publish(VpnStatus status) {
  if (_lastStatus == status) return;
  _appendDebugFile("pvs statusPoll " + toText(status));
  _lastStatus = status;
  emit statusStream(status);
}

// Asks the host afresh and leaves _lastStatus alone. A timeout here means disconnected, whereas
// the poll reads the same timeout as connecting.
QCoro::Task<VpnStatus> PlatformVpnService::getStatus() {
  const HostReply reply = co_await _channel.invoke("getStatus", EncodableValue(), kQueryLimitMs);
  if (reply.kind == HostReply::Kind::kTimedOut || reply.kind == HostReply::Kind::kAbandoned)
    co_return VpnStatus::disconnected;
  reply.throwIfError("getStatus");
  if (reply.value.IsNull()) co_return VpnStatus::disconnected;
  co_return platform_vpn_answers::_parseStatus(AsText(reply.value).value_or(QString()));
}

QCoro::Task<std::optional<QString>> PlatformVpnService::getLastError() {
  const HostReply reply =
      co_await _channel.invoke("getLastError", EncodableValue(), kQueryLimitMs);
  if (reply.kind == HostReply::Kind::kTimedOut || reply.kind == HostReply::Kind::kAbandoned)
    co_return std::nullopt;
  reply.throwIfError("getLastError");
  const QString text = AsText(reply.value).value_or(QString()).trimmed();
  if (text.isEmpty()) co_return std::nullopt;
  co_return text;
}

// Needs no QPointer, as nothing after the wait uses a member and _appendDebugFile is static. A
// timeout, an abandoned call and a reply that is not a map all give an empty map.
QCoro::Task<QVariantMap> PlatformVpnService::getTunnelStats() {
  _appendDebugFile("pvs getTunnelStats invoke");
  const HostReply reply =
      co_await _channel.invoke("getTunnelStats", EncodableValue(), kQueryLimitMs);
  if (reply.kind == HostReply::Kind::kTimedOut || reply.kind == HostReply::Kind::kAbandoned)
    co_return QVariantMap();
  reply.throwIfError("getTunnelStats");
  _appendDebugFile("pvs getTunnelStats returned");
  if (!std::holds_alternative<EncodableMap>(reply.value)) co_return QVariantMap();
  co_return ToVariant(reply.value).toMap();
}

// Tries the host's direct answer, then the "transport" entry of the tunnel statistics, then the
// value remembered from an earlier success. A null answer with statistics saying "tcp" gives
// "tcp"; an exception skips straight to the remembered value.
QCoro::Task<std::optional<QString>> PlatformVpnService::getDataTransport() {
  QPointer<PlatformVpnService> self(this);
  try {
    _appendDebugFile("pvs getDataTransport invoke");
    const HostReply reply =
        co_await _channel.invoke("getDataTransport", EncodableValue(), kQueryLimitMs);
    if (!self) co_return std::nullopt;
    reply.throwIfError("getDataTransport");
    const bool answered = reply.isValue();
    _appendDebugFile("pvs getDataTransport returned raw=" +
                     (answered ? Describe(reply.value) : QString("null")));
    const QString direct = answered ? AsText(reply.value).value_or(QString()) : QString();
    if (IsTransport(direct)) {
      _lastTransport = direct;
      co_return direct;
    }
    const QVariantMap stats = co_await getTunnelStats();
    if (!self) co_return std::nullopt;
    const QString fromStats = stats.value("transport").toString();
    if (IsTransport(fromStats)) {
      _lastTransport = fromStats;
      co_return fromStats;
    }
  } catch (const std::exception& e) {
    DevLog(kTag, QString("getDataTransport failed: ") + e.what());
  }
  // Checked again because an exception may come out of getTunnelStats after the service was
  // destroyed.
  if (!self) co_return std::nullopt;
  // A copy: this compiler moves from a member named in co_return.
  if (_lastTransport && IsTransport(*_lastTransport)) co_return QString(*_lastTransport);
  co_return std::nullopt;
}

QCoro::Task<void> PlatformVpnService::applyNetworkConfig(NetworkConfig config,
                                                         bool splitRouting) {
  _appendDebugFile("pvs applyNetworkConfig invoke routes=" +
                   QString::number(config.routes.size()));
  EncodableMap args{{"dnsServers", TextList(config.dnsServers)},
                    {"routes", TextList(config.routes)},
                    {"mtu", EncodableValue(int32_t{config.mtu.value_or(kDefaultMtu)})},
                    {"splitRouting", EncodableValue(splitRouting)}};
  const HostReply reply =
      co_await _channel.invoke("applyNetworkConfig", EncodableValue(std::move(args)), 0);
  reply.throwIfError("applyNetworkConfig");
  _appendDebugFile("pvs applyNetworkConfig returned");
}

QCoro::Task<void> PlatformVpnService::applyDefaultRoute() {
  _appendDebugFile("pvs applyDefaultRoute invoke");
  const HostReply reply = co_await _channel.invoke("applyDefaultRoute", EncodableValue(), 0);
  reply.throwIfError("applyDefaultRoute");
  _appendDebugFile("pvs applyDefaultRoute returned");
}

QCoro::Task<bool> PlatformVpnService::isElevated() {
  const HostReply reply = co_await _channel.invoke("isElevated", EncodableValue(), 0);
  reply.throwIfError("isElevated");
  // An answer that is not a bool counts as not elevated.
  const auto* b = std::get_if<bool>(&reply.value);
  co_return b && *b;
}

QCoro::Task<void> PlatformVpnService::disconnect() {
  QPointer<PlatformVpnService> self(this);
  // The host replies before its teardown; a silent or failing host changes nothing here.
  co_await _channel.invoke("disconnect", EncodableValue(), kQueryLimitMs);
  if (!self) co_return;
  // Otherwise getDataTransport could report the ended session's transport for the next one.
  _lastTransport.reset();
  _appendDebugFile("disconnect invoked");
}

// The password goes only to the SSL login and is not among the host's arguments. After each
// preparing wait the service is checked first and the cancel signal second, so neither a destroyed
// service nor a cancelled connect reaches the host call.
QCoro::Task<void> PlatformVpnService::connect(ZuNode node, VpnProtocol protocol,
                                              QString username, QString password,
                                              QStringList routes, bool splitRouting,
                                              std::shared_ptr<AbortSignal> cancel) {
  QPointer<PlatformVpnService> self(this);
  const auto abandoned = [] {
    return ChannelError("ABANDONED", "connect abandoned: the channel was closed");
  };
  // The caller gave up meanwhile (a disconnect, another service): its credentials and cookie
  // must not reach the host.
  const auto throwIfCancelled = [&cancel] {
    if (cancel && cancel->fired()) throw ChannelError("CONNECT_FAILED", "cancelled");
  };
  const bool ssl = protocol == VpnProtocol::ssl;
  const Endpoint endpoint = _normalizeEndpoint(node.url, node.port);

  throwIfCancelled();
  QString server = endpoint.host;
  if (!ssl) {
    server = co_await _resolveWireGuardServer(endpoint.host, node);
    if (!self) throw abandoned();
    throwIfCancelled();
  }
  // The node's own key wins over the restored one; with neither, an empty string is sent.
  const QString clientPrivateKey =
      !node.clientPrivateKey.isEmpty() ? node.clientPrivateKey : _privateKey.value_or(QString());

  QString cookie;
  if (ssl) {
    _appendDebugFile("CSTP auth start host=" + endpoint.host + ":" +
                     QString::number(endpoint.port));
    const std::optional<QString> result =
        co_await RunGatewayLogin(_gatewayLogin, endpoint.host, endpoint.port, endpoint.path,
                                 username, password);
    if (!self) throw abandoned();
    // Nothing suspends between here and the host call, so a cancel on this thread cannot slip in
    // between.
    throwIfCancelled();
    // An empty cookie is refused like a missing one, so the host is not asked to connect without a
    // session.
    if (!result || result->isEmpty()) {
      throw ChannelError("CSTP_AUTH_FAILED",
                         "VPN gateway authentication failed (no webvpn session cookie)");
    }
    cookie = *result;
    DevLog(kTag, "CSTP auth success, cookie obtained");
    _appendDebugFile("CSTP auth success");
  }

  // Both protocols send the same set of keys; for WireGuard the sessionCookie entry is an empty
  // string.
  EncodableMap args{{"server", Text(server)},
                    {"port", EncodableValue(int32_t{endpoint.port})},
                    {"protocol", Text(ssl ? "ssl" : "wireguard")},
                    {"username", Text(username)},
                    {"serverPublicKey", Text(node.serverPublicKey)},
                    {"clientPrivateKey", Text(clientPrivateKey)},
                    {"clientIpAddress", Text(node.clientIpAddress)},
                    {"dnsServers", TextList(node.dnsServers)},
                    {"sessionCookie", Text(cookie)},
                    {"routes", TextList(routes)},
                    {"splitRouting", EncodableValue(splitRouting)}};
  // No secret goes into this line: the key only as "empty or not", never the cookie.
  DevLog(kTag, "connect params: server=" + server + " port=" + QString::number(endpoint.port) +
                   " protocol=" + (ssl ? "ssl" : "wireguard") + " dns=[" +
                   node.dnsServers.join(",") + "] routes=" + QString::number(routes.size()) +
                   " [" + routes.join(",") + "] split=" + (splitRouting ? "true" : "false") +
                   " serverPublicKey=" + ShortKey(node.serverPublicKey) + " clientPrivateKeyEmpty=" +
                   (clientPrivateKey.isEmpty() ? "true" : "false") +
                   " clientIp=" + node.clientIpAddress + " node=" + node.url + " name=" +
                   node.name + " nodePort=" + QString::number(node.port));

  const HostReply reply = co_await _channel.invoke("connect", EncodableValue(std::move(args)), 0);
  reply.throwIfError("connect");
}
