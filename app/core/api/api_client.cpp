/*
 * Requests run as coroutines in three layers: getJson and postJson fix the URL and body,
 * _withRetry decides whether a failure deserves another try, and _attempt performs a single
 * exchange. Replies being waited on sit in _inFlight, from which dispose aborts them. The client
 * may be destroyed while a coroutine is suspended, so each one holds a QPointer to it and checks
 * that before touching members again. Failures travel as exceptions, and their type and kind steer
 * the retry.
 */
#include "app/core/api/api_client.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include "app/core/services/limited_reply.h"

#include "app/core/utils/dev_log.h"

namespace {

using Json = ApiClient::Json;

// Deletion is left to the event loop, because the coroutine may have been resumed from a signal
// the reply is still emitting.
struct DeleteLater {
  void operator()(QObject* o) const { o->deleteLater(); }
};

bool CarriesToken(const QNetworkRequest& request) {
  return request.hasRawHeader("Authorization");
}

// A bearer token, and a body (the sign-in's holds the password; Qt sends it again on a 307 or
// 308), never follow a redirect to another origin.
void SetRedirectPolicy(QNetworkRequest& request, bool carriesBody) {
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       CarriesToken(request) || carriesBody
                           ? QNetworkRequest::SameOriginRedirectPolicy
                           : QNetworkRequest::NoLessSafeRedirectPolicy);
}

// An empty result means the reply may still hold an HTTP answer: Qt also reports statuses such as
// 404 as errors, and _attempt must go on to parse those. Only the connection kind returned here
// leads to another attempt.
std::optional<HttpTransportError::Kind> TransportKind(QNetworkReply::NetworkError error) {
  using E = QNetworkReply::NetworkError;
  using K = HttpTransportError::Kind;
  switch (error) {
    case E::ConnectionRefusedError:
    case E::RemoteHostClosedError:
    case E::HostNotFoundError:
    case E::TimeoutError:
    case E::TemporaryNetworkFailureError:
    case E::NetworkSessionFailedError:
    case E::BackgroundRequestNotAllowedError:
    case E::UnknownNetworkError:
    case E::ProxyConnectionRefusedError:
    case E::ProxyConnectionClosedError:
    case E::ProxyNotFoundError:
    case E::ProxyTimeoutError:
    case E::UnknownProxyError:
      return K::connection;
    case E::SslHandshakeFailedError:
      return K::tls;
    case E::TooManyRedirectsError:
    case E::InsecureRedirectError:
    case E::ProtocolUnknownError:
    case E::ProtocolInvalidOperationError:
    case E::ProtocolFailure:
    case E::ContentReSendError:
      return K::protocol;
    // An aborted reply reports this error, which is how dispose ends a waiting attempt without a
    // retry.
    case E::OperationCanceledError:
      return K::cancelled;
    default:
      return std::nullopt;
  }
}

}  // namespace

ApiClient::ApiClient(QString baseUrl, Scheduler& scheduler, QObject* parent)
    : QObject(parent),
      _baseUrl(normalizeBaseUrl(baseUrl)),
      _scheduler(scheduler),
      _client(_createDefaultClient()) {}

ApiClient::~ApiClient() { dispose(); }

QString ApiClient::normalizeBaseUrl(const QString& text) {
  QString s = text.trimmed();
  if (s.isEmpty()) return {};
  if (!s.startsWith(QLatin1String("http://")) && !s.startsWith(QLatin1String("https://")))
    s.prepend(QLatin1String("https://"));
  if (s.endsWith(QLatin1Char('/'))) s.chop(1);
  return s;
}

void ApiClient::setBaseUrl(const QString& base) { _baseUrl = normalizeBaseUrl(base); }

QCoro::Task<Json> ApiClient::getJson(QString path, Headers headers,
                                     std::optional<QString> base) {
  // The path is joined by plain concatenation, and normalizeBaseUrl has removed the base's final
  // slash, so the path has to begin with one. An explicit base that is empty is used as given and
  // does not fall back to the bound one.
  const QString url = (base ? *base : _baseUrl) + path;
  co_return co_await _withRetry("GET", url, {}, std::move(headers));
}

QCoro::Task<Json> ApiClient::postJson(QString path, Json body, Headers headers,
                                      std::optional<QString> base) {
  const QString url = (base ? *base : _baseUrl) + path;
  // The body is serialised once, so each attempt sends the same bytes.
  co_return co_await _withRetry("POST", url, QByteArray::fromStdString(body.dump()),
                                std::move(headers));
}

QNetworkReply* ApiClient::sendStreaming(const QNetworkRequest& request, const QByteArray& verb) {
  // dispose has reset _client by then, so this check also keeps the call below from going through
  // a null pointer.
  if (_disposed) throw HttpTransportError(HttpTransportError::Kind::cancelled,
                                          QStringLiteral("the API client is closed"));
  QNetworkRequest r(request);
  // The caller's request is const, so the policy goes on a copy and replaces one the caller may
  // have set. The reply does not enter _inFlight, so the abort loop in dispose passes it by.
  SetRedirectPolicy(r, false);
  return _client->sendCustomRequest(r, verb);
}

void ApiClient::dispose() {
  if (_disposed) return;
  // The flag is set before the aborts, because these can resume coroutines at once, and they must
  // already see the client as closed.
  _disposed = true;
  // Each abort finishes its reply, so the attempt waiting on it ends with "cancelled".
  const auto replies = _inFlight;
  // The loop runs over a copy: an attempt resumed by abort removes its reply from _inFlight, which
  // would disturb iteration over the set itself.
  for (QNetworkReply* reply : replies) reply->abort();
  _inFlight.clear();
  // The manager goes last, since it is the parent of its replies and would delete them before they
  // could be aborted.
  _client.reset();
}

std::unique_ptr<QNetworkAccessManager> ApiClient::_createDefaultClient() {
  auto client = std::make_unique<QNetworkAccessManager>();
  client->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
  return client;
}

QCoro::Task<Json> ApiClient::_withRetry(QByteArray verb, QString url, QByteArray body,
                                        Headers headers) {
  QPointer<ApiClient> self(this);
  // The scheduler reference is kept in the coroutine's frame, so that the delay below does not
  // have to reach it through a client that may be gone.
  Scheduler& scheduler = _scheduler;
  for (int counter = 0;;) {
    std::exception_ptr failure;
    try {
      co_return co_await _attempt(verb, url, body, headers);
    } catch (...) {
      // C++ forbids co_await inside a catch block, so the failure is carried out of the handler
      // and examined below, where the delay can be awaited.
      failure = std::current_exception();
    }
    ++counter;
    try {
      // Just two exception types are handled. Anything else, such as a JSON parse error, leaves
      // the loop on its first occurrence.
      std::rethrow_exception(failure);
    } catch (const ApiException& e) {
      // On the last attempt the service's own exception goes out unchanged. Timeouts and
      // connection failures are instead replaced by an ApiException whose message is meant for the
      // user.
      if (!e.retryable || counter >= kMaxAttempts) throw;
    } catch (const HttpTransportError& e) {
      if (e.kind() == HttpTransportError::Kind::timeout) {
        if (counter >= kMaxAttempts) throw ApiException(api_texts::kTimedOut, std::nullopt, true);
      } else if (e.kind() == HttpTransportError::Kind::connection) {
        if (counter >= kMaxAttempts)
          throw ApiException(api_texts::kNetworkUnavailable, std::nullopt, true);
      } else {
        // The tls, protocol, invalidUrl and cancelled kinds end the call at once.
        throw;
      }
    }
    DevLog("ApiClient", QStringLiteral("%1 %2: attempt %3 failed, retrying")
                            .arg(QString::fromLatin1(verb), QUrl(url).path())
                            .arg(counter));
    // The pause grows with the count: 200 ms after the first failure, 400 ms after the second,
    // none after the third. With 12 s per attempt, a call can take about 36.6 s in the worst case.
    co_await scheduler.delay(counter * kRetryStepMs);
    // The next round calls a member function, so the client must still exist. One that is disposed
    // but alive passes here and is stopped at the start of _attempt.
    if (!self) throw HttpTransportError(HttpTransportError::Kind::cancelled,
                                        QStringLiteral("the API client is gone"));
  }
}

QCoro::Task<Json> ApiClient::_attempt(QByteArray verb, QString urlText, QByteArray body,
                                      Headers headers) {
  using K = HttpTransportError::Kind;
  const QUrl url(urlText);
  // "https:///x" or an unbound base: nothing to connect to, so nothing to retry.
  if (!url.isValid() || url.host().isEmpty())
    throw HttpTransportError(K::invalidUrl, QStringLiteral("No host specified in URI ") + urlText);
  if (_disposed) throw HttpTransportError(K::cancelled, QStringLiteral("the API client is closed"));

  QNetworkRequest request(url);
  for (const auto& [name, value] : api_messages::_jsonHeaders(headers)) request.setRawHeader(name, value);
  SetRedirectPolicy(request, verb != "GET");

  QPointer<ApiClient> self(this);
  QNetworkReply* raw = verb == "GET" ? _client->get(request) : _client->post(request, body);
  _inFlight.insert(raw);
  QPointer<QNetworkReply> reply(raw);
  const LimitedReply answer = co_await waitForLimitedReply(
      raw, _scheduler, ReplyLimits{.totalMs = kAttemptLimitMs, .maxBodyBytes = kMaxBodyBytes});
  // Either object may have been destroyed during the wait. Until this check has passed, neither
  // members nor raw may be touched.
  if (!self || !reply) throw HttpTransportError(K::cancelled, QStringLiteral("the API client is gone"));
  // The reply leaves the set before ownership moves to the local pointer; otherwise dispose could
  // later abort a deleted object.
  self->_inFlight.remove(raw);
  std::unique_ptr<QNetworkReply, DeleteLater> owned(raw);

  // The wait's own verdicts are read before the reply's error, so a timeout stays a timeout, and
  // is retried, whatever error the reply also carries.
  if (answer.timedOut) {
    throw HttpTransportError(K::timeout, QStringLiteral("no complete answer from %1 within %2 s")
                                             .arg(url.host())
                                             .arg(kAttemptLimitMs / 1000));
  }
  if (answer.tooLarge) throw HttpTransportError(K::protocol, answer.failure);
  if (self->_disposed)
    throw HttpTransportError(K::cancelled, QStringLiteral("the API client is closed"));
  if (auto kind = TransportKind(raw->error())) throw HttpTransportError(*kind, raw->errorString());
  const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // Without a status there was no HTTP answer, even though the error matched none of the listed
  // kinds.
  if (!status.isValid()) throw HttpTransportError(K::protocol, raw->errorString());
  co_return api_messages::_parseJsonResponse(status.toInt(), answer.body);
}
