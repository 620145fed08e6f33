/*
 * Each call makes a single request in _guard, which turns failures to reach the service into
 * OfficialUnreachableException and passes anything with an HTTP status to official_answer::_parse.
 * A caller can therefore tell "not reached" from "answered with an error" by the exception's type.
 * _inFlight lets the destructor end waiting requests, and a resumed coroutine checks its QPointer
 * before using the client.
 */
#include "app/core/api/official_api_client.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include "app/core/api/api_client.h"
#include "app/core/config/build_config.h"
#include "app/core/services/limited_reply.h"

namespace {

using Json = OfficialApiClient::Json;

struct DeleteLater {
  void operator()(QObject* o) const { o->deleteLater(); }
};

enum class Failure { none, tls, network, other };

Failure Classify(QNetworkReply::NetworkError error) {
  using E = QNetworkReply::NetworkError;
  if (error == E::NoError) return Failure::none;
  // This test must come before the ranges: the handshake error has the value 6 and would otherwise
  // count as a network failure. A 404, by contrast, arrives as 203, lies outside them all and
  // gives "other".
  if (error == E::SslHandshakeFailedError) return Failure::tls;
  const int code = static_cast<int>(error);
  // Connection (1..99), proxy (101..199) and protocol (301..399) failures; HTTP statuses
  // (content and server errors) come back as answers and are parsed.
  if ((code >= 1 && code < 100) || (code >= 101 && code < 200) || (code >= 301 && code < 400))
    return Failure::network;
  return Failure::other;
}

}  // namespace

QString OfficialConfig::baseUrl() { return QString::fromUtf8(build_config::kOfficialApi); }

QString OfficialConfig::appVersion() {
  const QString build = QString::fromUtf8(build_config::kAppBuild).trimmed();
  const QString version = QString::fromUtf8(build_config::kAppVersion);
  // A blank build number leaves the version alone, without a dangling plus sign.
  return build.isEmpty() ? version : version + QLatin1Char('+') + build;
}

OfficialApiClient::OfficialApiClient(QString base, Scheduler& scheduler, QObject* parent)
    : QObject(parent),
      _baseUrl(ApiClient::normalizeBaseUrl(base)),
      _scheduler(scheduler),
      _client(ApiClient::_createDefaultClient()) {}

OfficialApiClient::~OfficialApiClient() {
  // Aborting can resume _guard, which removes its reply from _inFlight, so the loop needs its own
  // copy. _client is destroyed only after this body, so the replies still exist here.
  const auto replies = _inFlight;
  for (QNetworkReply* reply : replies) reply->abort();
}

QCoro::Task<Json> OfficialApiClient::getJson(QString path, int limitMs) {
  co_return co_await _guard("GET", std::move(path), {}, limitMs);
}

QCoro::Task<Json> OfficialApiClient::postJson(QString path, Json body, int limitMs) {
  QByteArray bytes = QByteArray::fromStdString(body.dump());
  co_return co_await _guard("POST", std::move(path), std::move(bytes), limitMs);
}

QCoro::Task<Json> OfficialApiClient::_guard(QByteArray verb, QString path, QByteArray body,
                                            int limitMs) {
  // _guard is a coroutine, so even these early failures reach the caller when it awaits the task,
  // not at the call itself.
  if (_baseUrl.isEmpty()) throw OfficialUnreachableException(official_texts::kNotConfigured);
  const QUrl url(_baseUrl + path);
  if (!url.isValid() || url.host().isEmpty())
    throw OfficialUnreachableException(official_texts::kUnreachablePrefix +
                                       QStringLiteral("No host specified in URI ") + url.toString());
  QNetworkRequest request(url);
  request.setRawHeader("Content-Type", "application/json");
  request.setRawHeader("Accept", "application/json");
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::NoLessSafeRedirectPolicy);

  QPointer<OfficialApiClient> self(this);
  QNetworkReply* raw = verb == "GET" ? _client->get(request) : _client->post(request, body);
  _inFlight.insert(raw);
  QPointer<QNetworkReply> reply(raw);
  const LimitedReply answer = co_await waitForLimitedReply(
      raw, _scheduler, ReplyLimits{.totalMs = limitMs, .maxBodyBytes = kMaxBodyBytes});
  // The client is tested before any member is used, and the reply before raw is; both may have
  // vanished during the wait.
  if (!self || !reply) throw OfficialUnreachableException(official_texts::kUnreachablePrefix +
                                                          QStringLiteral("request cancelled"));
  self->_inFlight.remove(raw);
  std::unique_ptr<QNetworkReply, DeleteLater> owned(raw);

  // Timeout and size come from the wait itself and are read before the reply's error, so they keep
  // their own messages even if the reply also reports a failure.
  if (answer.timedOut) throw OfficialUnreachableException(official_texts::kTimedOut);
  if (answer.tooLarge)
    throw OfficialUnreachableException(official_texts::kUnreachablePrefix + answer.failure);
  switch (Classify(raw->error())) {
    case Failure::tls:
      throw OfficialUnreachableException(official_texts::kTlsPrefix + raw->errorString());
    case Failure::network:
      throw OfficialUnreachableException(official_texts::kUnreachablePrefix + raw->errorString());
    // Both "none" and "other" go on: an error that stems from an HTTP status still has a body to
    // parse, while one without a status is caught just below.
    default:
      break;
  }
  const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid())
    throw OfficialUnreachableException(official_texts::kUnreachablePrefix + raw->errorString());
  // The body is parsed while owned still holds the reply, because the Content-Type that names the
  // charset is read from it here.
  co_return official_answer::_parse(status.toInt(), answer.body,
                   raw->header(QNetworkRequest::ContentTypeHeader).toByteArray());
}
