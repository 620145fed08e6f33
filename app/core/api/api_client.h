// The app's one client of a service's JSON API: HTTPS with the system's trust store, a total
// time limit per attempt on our own timer, at most three attempts for transient failures, and
// every answer turned into a JSON object or an exception (api_exception.h).
#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QCoro/QCoroTask>
#include <memory>
#include <optional>

#include "app/core/api/api_exception.h"
#include "app/core/api/api_messages.h"
#include "app/core/utils/scheduler.h"

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

class ApiClient : public QObject {
  Q_OBJECT

 public:
  using Headers = api_messages::Headers;
  using Json = api_messages::Json;

  static constexpr int kAttemptLimitMs = 12000;
  static constexpr int kMaxAttempts = 3;
  static constexpr int kRetryStepMs = 200;
  // The largest answer read; a larger one fails its request as a protocol error.
  static constexpr qint64 kMaxBodyBytes = 4 * 1024 * 1024;

  explicit ApiClient(QString baseUrl = {}, Scheduler& scheduler = Scheduler::system(),
                     QObject* parent = nullptr);
  ~ApiClient() override;

  // Trimmed, "https://" put in front unless it starts with "http://" or "https://", one
  // trailing "/" removed; blank gives the empty text.
  static QString normalizeBaseUrl(const QString& text);

  // Binds the base for requests that start from now on; requests under way keep theirs.
  void setBaseUrl(const QString& base);
  QString baseUrl() const { return _baseUrl; }

  // GET / POST base + path. The base is fixed when the call starts and kept for all its
  // attempts. `base`, a normalised base taken as it is, names it explicitly: the base a session
  // was opened on. A request with a token or a body follows redirects only within its origin;
  // an answer larger than kMaxBodyBytes fails as a protocol error, without retry.
  QCoro::Task<Json> getJson(QString path, Headers headers = {},
                            std::optional<QString> base = std::nullopt);
  QCoro::Task<Json> postJson(QString path, Json body, Headers headers = {},
                             std::optional<QString> base = std::nullopt);

  // Hands a prepared request to the shared HTTP client as it is: no default headers, no time
  // limit, no retry. The caller owns the reply (deleteLater). A request with an Authorization
  // header follows redirects only within its origin.
  QNetworkReply* sendStreaming(const QNetworkRequest& request, const QByteArray& verb = "GET");

  // Aborts what is under way and closes the HTTP client; later requests fail.
  void dispose();

  // An HTTP client with the system trust store and host-name checks (Qt's defaults, which no
  // code path of ours relaxes).
  static std::unique_ptr<QNetworkAccessManager> _createDefaultClient();

 private:
  QCoro::Task<Json> _withRetry(QByteArray verb, QString url, QByteArray body, Headers headers);
  QCoro::Task<Json> _attempt(QByteArray verb, QString url, QByteArray body, Headers headers);

  QString _baseUrl;
  Scheduler& _scheduler;
  std::unique_ptr<QNetworkAccessManager> _client;
  QSet<QNetworkReply*> _inFlight;
  bool _disposed = false;
};
