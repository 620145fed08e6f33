// The client of the maker's own API: plain JSON requests (no envelope, no authentication) with a
// time limit each and no retry, every failure to reach it raised as OfficialUnreachableException.
#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QCoro/QCoroTask>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/core/api/api_exception.h"
#include "app/core/api/official_answer.h"
#include "app/core/utils/scheduler.h"

class QNetworkAccessManager;
class QNetworkReply;

// The maker's API could not be used at all: not configured, timed out, TLS or network failure.
class OfficialUnreachableException : public ApiException {
 public:
  explicit OfficialUnreachableException(QString message)
      : ApiException(std::move(message), std::nullopt, true) {}
};

// Values fixed when the app is built.
struct OfficialConfig {
  // The official API's address; blank leaves the official API out of the app.
  static QString baseUrl();
  static bool enabled() { return !baseUrl().trimmed().isEmpty(); }
  // The app's version with its build number ("1.1.35+80").
  static QString appVersion();
};

class OfficialApiClient : public QObject {
  Q_OBJECT
 public:
  using Json = official_answer::Json;
  static constexpr int kDefaultLimitMs = 3000;
  // The largest answer read; a larger one counts as the official API unreachable.
  static constexpr qint64 kMaxBodyBytes = 4 * 1024 * 1024;

  // base goes through ApiClient::normalizeBaseUrl once; blank: not configured.
  explicit OfficialApiClient(QString base, Scheduler& scheduler = Scheduler::system(),
                             QObject* parent = nullptr);
  ~OfficialApiClient() override;

  QString baseUrl() const { return _baseUrl; }

  QCoro::Task<Json> getJson(QString path, int limitMs = kDefaultLimitMs);
  QCoro::Task<Json> postJson(QString path, Json body, int limitMs = kDefaultLimitMs);

 private:
  QCoro::Task<Json> _guard(QByteArray verb, QString path, QByteArray body, int limitMs);

  QString _baseUrl;
  Scheduler& _scheduler;
  std::unique_ptr<QNetworkAccessManager> _client;
  QSet<QNetworkReply*> _inFlight;
};
