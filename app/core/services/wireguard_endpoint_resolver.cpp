/*
 * Looks up a host by running coroutine helpers one after another until one yields an address. Each
 * helper keeps its reply, socket or lookup in its own coroutine frame, so these are released
 * however the helper ends. The UDP and system helpers wait on a Wake that is fired either by the
 * answer or by a timer, then check which of them happened. Failures become none, which moves the
 * chain to its next step, and the outermost method falls back to the host text.
 */
#include "app/core/services/wireguard_endpoint_resolver.h"

#include <QCoro/QCoroSignal>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QUdpSocket>
#include <memory>

#include "app/core/services/limited_reply.h"
#include "app/core/services/wireguard_endpoint_messages.h"

using namespace wireguard_endpoint_messages;

namespace {

// Resumes a waiting coroutine. Always fired queued, so the coroutine never continues inside the
// callback of the socket, lookup or timer that woke it (and may then delete them).
class Wake : public QObject {
  Q_OBJECT
 signals:
  void fired();
};

// Qt drops a queued call whose receiver has been destroyed, so a second firing still in the queue
// disappears together with the Wake.
void fireLater(Wake* wake) { QMetaObject::invokeMethod(wake, &Wake::fired, Qt::QueuedConnection); }

// The parameters are taken by value because they must live in the coroutine frame across the
// waits; entry refers into that copy of doh. Resolvers are asked strictly in order, and a failure
// of any kind only moves on to the next.
QCoro::Task<std::optional<QString>> viaDoh(WireGuardEndpointResolver::Deps deps, QString host,
                                           QStringList doh) {
  // One client for the whole call, gone with it.
  auto http = std::make_unique<QNetworkAccessManager>();
  for (const QString& entry : doh) {
    const std::optional<QUrl> url = _dohRequestUrl(entry, host);
    if (!url) continue;
    QNetworkRequest request(*url);
    request.setRawHeader("accept", "application/dns-json, application/json");
    // Redirects are not followed, so a 3xx reply ends up in the status check below and counts as
    // no answer.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    std::unique_ptr<QNetworkReply> reply(http->get(request));
    const LimitedReply answer = co_await waitForLimitedReply(
        reply.get(), *deps.scheduler,
        ReplyLimits{.connectMs = WireGuardEndpointResolver::kDohConnectMs,
                    .openMs = WireGuardEndpointResolver::kDohOpenMs,
                    .responseMs = WireGuardEndpointResolver::kDohResponseMs,
                    .maxBodyBytes = WireGuardEndpointResolver::kMaxDohBytes});
    if (!answer.failure.isEmpty()) continue;
    // Without an HTTP status the attribute converts to 0, which the range check also rejects.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 200 || status > 299) continue;
    if (std::optional<QString> address = _parseDohJsonAnswer(answer.body))
      co_return address;
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> udpQuery(WireGuardEndpointResolver::Deps deps, QString host,
                                             QString server) {
  // Only a literal can be asked, since QHostAddress parses an address and does not look up names.
  if (!_isIpLiteral(server)) co_return std::nullopt;
  // The upper bound is exclusive, so the ID covers 0 to 65535. It is kept to be matched against
  // the reply.
  const auto id = static_cast<quint16>(QRandomGenerator::system()->bounded(65536));
  QUdpSocket socket;
  if (!socket.bind(QHostAddress::AnyIPv4, 0)) co_return std::nullopt;
  const QByteArray query = _buildDnsQuery(host, id);
  if (socket.writeDatagram(query, QHostAddress(server), deps.dnsPort) != query.size())
    co_return std::nullopt;
  Wake wake;
  // Connecting after the send misses nothing, because readyRead comes from the event loop, which
  // does not run before the co_await. The queued connection also keeps fired from arriving before
  // the coroutine listens for it.
  QObject::connect(&socket, &QUdpSocket::readyRead, &wake, &Wake::fired, Qt::QueuedConnection);
  std::unique_ptr<AppTimer> timer = deps.scheduler->createTimer();
  timer->start(WireGuardEndpointResolver::kUdpAnswerMs, true, [&wake] { fireLater(&wake); });
  co_await qCoro(&wake, &Wake::fired);
  timer->stop();
  // Only the first datagram counts; a wrong ID gives nothing at once.
  if (!socket.hasPendingDatagrams()) co_return std::nullopt;
  // pendingDatagramSize can return -1, hence the lower bound of 0.
  QByteArray answer(static_cast<int>(std::max<qint64>(socket.pendingDatagramSize(), 0)), '\0');
  const qint64 n = socket.readDatagram(answer.data(), answer.size());
  socket.close();
  if (n < 0) co_return std::nullopt;
  // Cut to the bytes really read, so the parser's bounds checks work on received data only; fewer
  // than 12 bytes give none there.
  answer.truncate(static_cast<int>(n));
  co_return _parseDnsAResponse(answer, id);
}

// Runs the system lookup against a timer. The callback writes to locals of this frame by
// reference, so wake is passed as its context object: once the frame and wake are gone, Qt no
// longer calls it.
QCoro::Task<std::optional<QString>> viaSystem(WireGuardEndpointResolver::Deps deps, QString host) {
  Wake wake;
  std::optional<QString> result;
  bool answered = false;
  const int lookup = QHostInfo::lookupHost(host, &wake, [&](const QHostInfo& info) {
    answered = true;
    // Takes the first IPv4 address in the system's order; a host with IPv6 addresses only leaves
    // result empty.
    for (const QHostAddress& a : info.addresses()) {
      if (a.protocol() == QAbstractSocket::IPv4Protocol) {
        result = a.toString();
        break;
      }
    }
    fireLater(&wake);
  });
  std::unique_ptr<AppTimer> timer = deps.scheduler->createTimer();
  timer->start(WireGuardEndpointResolver::kSystemMs, true, [&wake] { fireLater(&wake); });
  co_await qCoro(&wake, &Wake::fired);
  timer->stop();
  // answered tells a timeout from a finished lookup that found nothing. Only the timeout leaves a
  // lookup to abort.
  if (!answered) {
    QHostInfo::abortHostLookup(lookup);
    co_return std::nullopt;
  }
  co_return result;
}

}  // namespace

WireGuardEndpointResolver::WireGuardEndpointResolver() : WireGuardEndpointResolver(Deps{}) {}

WireGuardEndpointResolver::WireGuardEndpointResolver(Deps deps) : _deps(deps) {
  // A caller may pass a null scheduler explicitly; replacing it here lets the helpers dereference
  // the pointer without a check.
  if (!_deps.scheduler) _deps.scheduler = &Scheduler::system();
}

// Tasks start at once and copy the dependencies before their first wait, so nothing of this
// object is touched once they wait; the caller keeps the scheduler alive.
QCoro::Task<QString> WireGuardEndpointResolver::_resolveWireGuardServer(QString host, QStringList doh,
                                                                        QStringList dnsServers) {
  // host is copied, not moved like the lists, because it is still needed as the fallback below.
  const std::optional<QString> resolved =
      co_await _defaultWireGuardHostResolver(host, std::move(doh), std::move(dnsServers));
  // A blank result counts as unresolved, so the caller gets the host text instead of an empty
  // endpoint.
  if (resolved && !resolved->trimmed().isEmpty()) co_return resolved->trimmed();
  co_return host;
}

QCoro::Task<std::optional<QString>> WireGuardEndpointResolver::_defaultWireGuardHostResolver(
    QString host, QStringList doh, QStringList dnsServers) {
  // A literal is returned at once, without any network traffic.
  if (_isIpLiteral(host)) co_return host;
  // This copy in the frame is what the later steps use, since _deps must not be read after the
  // first wait.
  const Deps deps = _deps;
  if (std::optional<QString> a = co_await viaDoh(deps, host, doh)) co_return a;
  for (const QString& server : dnsServers) {
    if (std::optional<QString> a = co_await udpQuery(deps, host, server)) co_return a;
  }
  co_return co_await viaSystem(deps, host);
}

// Not a coroutine itself: it hands on the helper's task, and the helper holds its own copies of
// the arguments. The single-server and system variants below work the same way.
QCoro::Task<std::optional<QString>> WireGuardEndpointResolver::_resolveHostViaDoh(QString host,
                                                                                  QStringList doh) {
  return viaDoh(_deps, std::move(host), std::move(doh));
}

// The UDP step of the chain on its own: servers are asked one by one, so each silent server adds
// its full timeout to the wait.
QCoro::Task<std::optional<QString>> WireGuardEndpointResolver::_resolveHostViaApiDns(
    QString host, QStringList dnsServers) {
  const Deps deps = _deps;
  for (const QString& server : dnsServers) {
    if (std::optional<QString> a = co_await udpQuery(deps, host, server)) co_return a;
  }
  co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> WireGuardEndpointResolver::_queryARecordFromDnsServer(
    QString host, QString server) {
  return udpQuery(_deps, std::move(host), std::move(server));
}

QCoro::Task<std::optional<QString>> WireGuardEndpointResolver::_resolveHostViaSystem(QString host) {
  return viaSystem(_deps, std::move(host));
}

#include "wireguard_endpoint_resolver.moc"
