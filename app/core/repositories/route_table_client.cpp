/*
 * Downloads the route table and finds out whether a cached copy still holds. A probe tries the
 * cheapest test first: a HEAD with the stored validators, then a GET, conditional if there are
 * validators, and last the SHA-256 of the received body against the cached hash. Both verbs go
 * through _send, which throws on transport failures but returns HTTP error statuses for its
 * callers to judge. A full download throws when it fails, while a probe reports a failed request
 * in a result whose reason starts with "probe-fail:". A hit brings no routes, so the caller keeps
 * its own.
 */
#include "app/core/repositories/route_table_client.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>
#include <memory>

#include "app/core/repositories/route_table_parser.h"
#include "app/core/services/limited_reply.h"

namespace {

bool Is2xx(int status) { return status >= 200 && status <= 299; }

std::optional<QString> NonEmpty(const QString& text) {
  return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

QString Header(const QNetworkReply* reply, const char* name) {
  return QString::fromLatin1(reply->rawHeader(name)).trimmed();  // rawHeader ignores case
}

HttpTransportError TransportFailure(const QNetworkReply* reply) {
  using K = HttpTransportError::Kind;
  // Errors not named here, such as a refused connection or an unknown host, count as connection
  // failures.
  switch (reply->error()) {
    case QNetworkReply::SslHandshakeFailedError: return HttpTransportError(K::tls, reply->errorString());
    case QNetworkReply::OperationCanceledError: return HttpTransportError(K::cancelled, reply->errorString());
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
    case QNetworkReply::ProtocolFailure: return HttpTransportError(K::protocol, reply->errorString());
    default: return HttpTransportError(K::connection, reply->errorString());
  }
}

HttpTransportError Gone() {
  return HttpTransportError(HttpTransportError::Kind::cancelled,
                            QStringLiteral("the route-table request was closed"));
}

void Report(const RouteTableClient::Progress& onProgress, double fraction) {
  if (onProgress) onProgress(fraction);
}

// Leaves the routes unset; callers add validators or a hash where the answer gave them.
RouteTableProbeResult Hit(const char* reason) {
  RouteTableProbeResult r;
  r.kind = RouteTableProbeKind::hit;
  r.reason = QString::fromLatin1(reason);
  return r;
}

}  // namespace

QString toText(RouteTableProbeKind kind) {
  switch (kind) {
    case RouteTableProbeKind::hit: return QStringLiteral("RouteTableProbeKind.hit");
    case RouteTableProbeKind::refresh: return QStringLiteral("RouteTableProbeKind.refresh");
    case RouteTableProbeKind::miss: return QStringLiteral("RouteTableProbeKind.miss");
    case RouteTableProbeKind::error: break;
  }
  return QStringLiteral("RouteTableProbeKind.error");
}

QString routeTableFailureText(const std::exception_ptr& failure) {
  try {
    // Rethrowing is how the type behind the pointer is recovered, so the pointer must not be null.
    // The two HTTP types are caught before std::exception so that their own text is used.
    std::rethrow_exception(failure);
  } catch (const ApiException& e) {
    return e.message;
  } catch (const HttpTransportError& e) {
    return e.text();
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
  }
  return QStringLiteral("unknown failure");
}

RouteTableClient::RouteTableClient(ApiClient& client, Scheduler& scheduler, QObject* parent)
    : QObject(parent), _client(client), _scheduler(scheduler) {}

QString RouteTableClient::_routeTableUri(const QString& routeUrl,
                                         const std::optional<QString>& apiBase) const {
  // An absolute address is used as it is, which lets probeRouteTable hand its resolved url to
  // downloadRouteTableWithMeta without a base.
  if (routeUrl.startsWith(QLatin1String("http"))) return routeUrl;
  // The two parts are joined with no slash added. A given apiBase is normalized first and takes
  // the place of the bound base.
  return (apiBase ? ApiClient::normalizeBaseUrl(*apiBase) : _client.baseUrl()) + routeUrl;
}

QCoro::Task<RouteTableClient::Answer> RouteTableClient::_send(QByteArray verb, QString url,
                                                              QString accessToken,
                                                              std::optional<Validators> conditional,
                                                              bool readBody, Progress onProgress) {
  const QUrl target(url);
  if (!target.isValid() || target.host().isEmpty())
    throw HttpTransportError(HttpTransportError::Kind::invalidUrl,
                             QStringLiteral("No host specified in URI ") + url);
  QNetworkRequest request(target);
  // The token is the session's: it never travels in clear, even to an address the service named.
  if (target.scheme() == u"https")
    request.setRawHeader("Authorization", "Bearer " + accessToken.toUtf8());
  request.setRawHeader("Accept", "application/json");
  if (conditional) {
    // A blank validator sends no header, so a cache with just one of the two still makes a
    // conditional request.
    if (!conditional->etag.trimmed().isEmpty())
      request.setRawHeader("If-None-Match", conditional->etag.trimmed().toUtf8());
    if (!conditional->lastModified.trimmed().isEmpty())
      request.setRawHeader("If-Modified-Since", conditional->lastModified.trimmed().toUtf8());
  }

  QNetworkReply* raw = _client.sendStreaming(request, verb);
  QPointer<QNetworkReply> reply(raw);
  const auto release = [](QNetworkReply* r) { r->deleteLater(); };
  // Frees the reply on each way out, exceptions included. The deletion is deferred because this
  // coroutine may resume inside one of the reply's own signals.
  std::unique_ptr<QNetworkReply, decltype(release)> owned(raw, release);

  // Only the wait for the status and headers is limited in time; a large body may take its own.
  const int limitMs = verb == "HEAD" ? kHeadLimitMs : kGetLimitMs;
  // Shared by the two lambdas below through a reference. It stays false until a 2xx status
  // arrives, so the bytes of an error page do not move the progress.
  bool wanted = false;
  const BodyProgress progress = [&wanted, onProgress](qint64 received, qint64 expected) {
    if (!wanted) return;
    // An unknown length shows as 0.5. Otherwise 250 of 1000 bytes give 0.25, and the clamp holds
    // the value at 1.0 if more arrives than was announced.
    Report(onProgress, expected < 1 ? 0.5 : std::clamp(double(received) / double(expected), 0.0, 1.0));
  };
  // The status decides whether the body is wanted; it is known before the first piece of it.
  const QMetaObject::Connection statusSeen =
      QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [&wanted, raw, readBody] {
    wanted = readBody && Is2xx(raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
  });
  const LimitedReply got = co_await waitForLimitedReply(
      raw, _scheduler, ReplyLimits{.headersMs = limitMs, .maxBodyBytes = kMaxBodyBytes}, progress);
  // Has to precede every use of raw below, which dangles once the reply has been deleted.
  if (!reply) {
    (void)owned.release();  // the HTTP client took it with it
    throw Gone();
  }
  // The deferred deletion lets the reply outlive this coroutine, and the lambda refers to wanted
  // in its frame, so the connection must not remain.
  QObject::disconnect(statusSeen);
  // Timeout and size are tested before the reply's own error, so the caller learns the limit that
  // was hit and not a general network failure.
  if (got.timedOut)
    throw HttpTransportError(HttpTransportError::Kind::timeout,
                             QStringLiteral("no answer from %1 within %2 s")
                                 .arg(target.host())
                                 .arg(limitMs / 1000));
  if (got.tooLarge) throw HttpTransportError(HttpTransportError::Kind::protocol, got.failure);
  const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // No status means that no HTTP answer came. A 404 does have one, so it is returned in the Answer
  // although Qt also sets an error for it.
  if (!status.isValid()) throw TransportFailure(raw);

  Answer answer;
  answer.status = status.toInt();
  answer.etag = Header(raw, "ETag");
  answer.lastModified = Header(raw, "Last-Modified");
  if (readBody && Is2xx(answer.status)) {
    // An error in spite of a 2xx status means the transfer broke off after the headers; a partial
    // body must not be parsed or hashed as the table.
    if (raw->error() != QNetworkReply::NoError) throw TransportFailure(raw);
    answer.body = got.body;
    // Completes the progress also when the length was unknown and the last report was 0.5.
    Report(onProgress, 1.0);
  }
  co_return answer;
}

QCoro::Task<RouteTableProbeResult> RouteTableClient::downloadRouteTableWithMeta(
    QString accessToken, Progress onProgress, QString routeUrl, std::optional<QString> apiBase) {
  Report(onProgress, 0.0);
  const QString url = _routeTableUri(routeUrl, apiBase);
  const Answer a = co_await _send("GET", url, accessToken, std::nullopt, true, onProgress);
  // No validators were sent, so 304 is no expected answer here and is thrown like the other
  // statuses outside 2xx.
  if (!Is2xx(a.status))
    throw RouteTableStateError("route table GET HTTP " + std::to_string(a.status));
  RouteTableProbeResult r;
  r.kind = RouteTableProbeKind::miss;
  r.reason = QStringLiteral("full-get");
  r.routes = route_table::parseRouteList(a.body);
  r.etag = NonEmpty(a.etag);
  r.lastModified = NonEmpty(a.lastModified);
  // Taken over the received bytes, not the parsed routes; _conditionalOrHashGet hashes the same
  // form, so the two can be compared.
  r.contentHash = route_table::sha256Hex(a.body);
  co_return r;
}

QCoro::Task<RouteTableProbeResult> RouteTableClient::probeRouteTable(
    QString accessToken, QString cachedHash, QString cachedEtag, QString cachedLastModified,
    Progress onProgress, QString routeUrl, std::optional<QString> apiBase) {
  QPointer<RouteTableClient> self(this);
  const Validators cached{cachedEtag.trimmed(), cachedLastModified.trimmed()};
  // One validator is enough for the HEAD step; with neither, the probe goes straight to the GET.
  const bool hasValidators = !cached.etag.isEmpty() || !cached.lastModified.isEmpty();
  const QString url = _routeTableUri(routeUrl, apiBase);

  if (hasValidators) {
    try {
      const Answer head = co_await _send("HEAD", url, accessToken, cached, false, {});
      // This exception does not leave the method: the catch below takes it and the self test after
      // it builds the answer.
      if (!self) throw Gone();
      if (head.status == 304) co_return Hit("etag-304-head");
      if (Is2xx(head.status)) {
        // A server may ignore the conditional headers and answer 200; equal validators then still
        // prove the copy current without a download.
        if (route_table::validatorsMatch(cached.etag, cached.lastModified, head.etag,
                                         head.lastModified)) {
          RouteTableProbeResult r = Hit("headers-match-head");
          // A header the server left out keeps its cached value, so the caller does not lose a
          // validator by storing this result.
          r.etag = NonEmpty(head.etag.isEmpty() ? cached.etag : head.etag);
          r.lastModified = NonEmpty(head.lastModified.isEmpty() ? cached.lastModified : head.lastModified);
          co_return r;
        }
        // If this download throws, the catch below takes it too and the probe goes on with its own
        // GET.
        RouteTableProbeResult r = co_await downloadRouteTableWithMeta(accessToken, onProgress, url);
        // The download reports a miss with "full-get"; both are overwritten, since here a cached
        // copy existed and was found outdated.
        r.kind = RouteTableProbeKind::refresh;
        r.reason = QStringLiteral("headers-changed-after-head");
        // The validators of the GET belong to the body just read and take precedence; those of the
        // HEAD only fill gaps.
        if (!r.etag) r.etag = NonEmpty(head.etag);
        if (!r.lastModified) r.lastModified = NonEmpty(head.lastModified);
        co_return r;
      }
    } catch (...) {
      // Servers that refuse or fumble HEAD still answer the GET below.
    }
    // The next step is a member call, so with the object gone the answer is built from locals and
    // returned.
    if (!self) {
      RouteTableProbeResult r;
      r.reason = QStringLiteral("probe-fail:") + Gone().text();
      co_return r;
    }
  }

  std::exception_ptr failure;
  try {
    const QString hash = cachedHash.trimmed();
    co_return co_await _conditionalOrHashGet(url, accessToken, hash, cached,
                                             hasValidators, onProgress);
  } catch (...) {
    // Stored so that the result can be built after the handler; the caller gets a reason text
    // instead of an exception.
    failure = std::current_exception();
  }
  RouteTableProbeResult r;
  r.kind = RouteTableProbeKind::error;
  r.reason = QStringLiteral("probe-fail:") + routeTableFailureText(failure);
  co_return r;
}

QCoro::Task<RouteTableProbeResult> RouteTableClient::_conditionalOrHashGet(
    QString url, QString accessToken, QString cachedHash, Validators cached, bool hasValidators,
    Progress onProgress) {
  Report(onProgress, 0.0);
  // Built beforehand: GCC 12 destroys the temporaries of a ?: inside a co_await expression twice.
  std::optional<Validators> conditional;
  if (hasValidators) conditional = cached;
  const Answer a = co_await _send("GET", url, accessToken, conditional, true, onProgress);
  // A 304 has no body, so this hit carries no hash.
  if (a.status == 304) co_return Hit("etag-304-get");
  if (!Is2xx(a.status))
    throw RouteTableStateError("route table probe GET HTTP " + std::to_string(a.status));
  // Computed before the comparisons because the hits below hand it back as well as the refresh.
  const QString hash = route_table::sha256Hex(a.body);
  // Also applies to a full 200 answer: the body has been downloaded, but equal validators make
  // parsing it needless.
  if (hasValidators &&
      route_table::validatorsMatch(cached.etag, cached.lastModified, a.etag, a.lastModified)) {
    RouteTableProbeResult r = Hit("headers-match-get");
    r.etag = NonEmpty(a.etag.isEmpty() ? cached.etag : a.etag);
    r.lastModified = NonEmpty(a.lastModified.isEmpty() ? cached.lastModified : a.lastModified);
    r.contentHash = hash;
    co_return r;
  }
  // Reached when the validators differ or are missing. The same bytes still count as a hit, for
  // example after a server changed only its ETag.
  if (!cachedHash.isEmpty() && cachedHash == hash) {
    RouteTableProbeResult r = Hit("hash-match");
    // The new validators are returned with the hit, so a caller that stores them can have the next
    // probe settled by the HEAD.
    r.etag = NonEmpty(a.etag);
    r.lastModified = NonEmpty(a.lastModified);
    r.contentHash = hash;
    co_return r;
  }
  RouteTableProbeResult r;
  r.kind = RouteTableProbeKind::refresh;
  // The first condition that holds names the reason: with validators it is
  // "conditional-get-modified" even if a cached hash differed too. A hash alone gives "hash-diff",
  // and neither gives "no-validators-downloaded".
  r.reason = hasValidators          ? QStringLiteral("conditional-get-modified")
             : !cachedHash.isEmpty() ? QStringLiteral("hash-diff")
                                     : QStringLiteral("no-validators-downloaded");
  // Only a changed table is parsed. If that throws, probeRouteTable turns it into an error result.
  r.routes = route_table::parseRouteList(a.body);
  r.etag = NonEmpty(a.etag);
  r.lastModified = NonEmpty(a.lastModified);
  r.contentHash = hash;
  co_return r;
}

