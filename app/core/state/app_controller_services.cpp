// Saved services: the list and its storage, each service's password in the secure store,
// recording the signed-in service, duplicates and look-ups.
#include <QPointer>
#include <QUuid>

#include "app/core/api/api_client.h"
#include "app/core/models/json_parse.h"
#include "app/core/services/preferences_store.h"
#include "app/core/services/secure_store.h"
#include "app/core/state/app_controller.h"
#include "app/core/utils/dev_log.h"

namespace {

const char kSavedServices[] = "saved_services";
const QString kVerifyFailed = QStringLiteral("saveServicePassword: keychain write verify failed");

QString PasswordKey(const QString& id) { return QStringLiteral("svc_pwd_") + id; }
QString ErrorText(const std::exception& e) { return QString::fromUtf8(e.what()); }

}  // namespace

bool AppController::_sameServiceUrl(const QString& a, const QString& b) {
  return ApiClient::normalizeBaseUrl(a) == ApiClient::normalizeBaseUrl(b);
}

std::optional<ServiceEntry> AppController::activeService() const {
  for (const ServiceEntry& e : _services)
    if (e.isActive) return e;
  if (_services.isEmpty()) return std::nullopt;
  if (_session.portalUrl().isEmpty() || _session.username().isEmpty()) return _services.first();
  const QString portal = ApiClient::normalizeBaseUrl(_session.portalUrl());
  for (const ServiceEntry& e : _services)
    if (ApiClient::normalizeBaseUrl(e.zuUrl) == portal && e.username == _session.username())
      return e;
  return _services.first();
}

QCoro::Task<void> AppController::_loadServices() {
  QPointer<AppController> self(this);
  // However this ends, the start-up load of the services and the silent sign-in is over.
  struct Done {
    QPointer<AppController> controller;
    ~Done() {
      if (_alive(controller)) controller->_startupStepDone();
    }
  } done{self};
  try {
    const std::optional<QString> text = _preferences->getString(kSavedServices);
    if (text && !text->isEmpty()) {
      const Json array = json_parse::parse(text->toStdString());
      if (!array.is_array()) throw JsonTypeError("saved_services is not a JSON array");
      QList<ServiceEntry> loaded;
      for (const Json& item : array) loaded.append(ServiceEntry::fromJson(item));
      _services = loaded;
      _notify();
    }
    co_await _refreshMissingPasswordCache();
    if (!_alive(self)) co_return;
    co_await _tryAutoLogin();
  } catch (const std::exception& e) {
    if (!_alive(self)) co_return;
    DevLog("AppController", "loadServices failed: " + ErrorText(e));
  }
}

QCoro::Task<void> AppController::_saveServices() {
  Json array = Json::array();
  for (const ServiceEntry& e : _services) array.push_back(e.toJson());
  try {
    _preferences->setString(kSavedServices, QString::fromStdString(array.dump()));
  } catch (const std::exception& e) {
    DevLog("AppController", "saveServices failed: " + ErrorText(e));
  }
  co_return;
}

QCoro::Task<void> AppController::_saveServicePassword(QString id, QString password_) {
  std::shared_ptr<SecureStore> store = _secureStore;
  const QString key = PasswordKey(id);
  bool verified = false;
  try {
    co_await store->write(key, password_);
    const std::optional<QString> back = co_await store->read(key);
    verified = back && *back == password_;
  } catch (const std::exception& e) {
    DevLog("AppController", "saveServicePassword keychain failed: " + ErrorText(e));
    throw;
  }
  if (!verified) {
    DevLog("AppController", kVerifyFailed);
    throw SecureStoreError(kVerifyFailed.toStdString());
  }
}

QCoro::Task<std::optional<QString>> AppController::getSavedPassword(QString id) {
  std::shared_ptr<SecureStore> store = _secureStore;
  std::shared_ptr<PreferencesStore> prefs = _preferences;
  const QString key = PasswordKey(id);
  try {
    const std::optional<QString> value = co_await store->read(key);
    if (value && !value->isEmpty()) co_return std::optional<QString>(*value);
  } catch (const std::exception& e) {
    DevLog("AppController", "getSavedPassword keychain failed: " + ErrorText(e));
  }
  std::optional<QString> plain;
  try {
    plain = prefs->getString(key);
  } catch (const std::exception& e) {
    DevLog("AppController", "getSavedPassword prefs failed: " + ErrorText(e));
    co_return std::nullopt;
  }
  if (!plain || plain->isEmpty()) co_return std::nullopt;
  // A copy in the clear from an earlier version: into the secure store, then out of the file.
  bool moved = false;
  try {
    co_await store->write(key, *plain);
    moved = true;
  } catch (const std::exception&) {
  }
  if (moved) {
    try {
      prefs->remove(key);
    } catch (const std::exception&) {
    }
  }
  co_return std::optional<QString>(*plain);
}

QCoro::Task<void> AppController::_refreshMissingPasswordCache() {
  QPointer<AppController> self(this);
  const QList<ServiceEntry> list = _services;
  OrderedTextSet missing;
  for (const ServiceEntry& e : list) {
    const std::optional<QString> saved = co_await getSavedPassword(e.id);
    if (!_alive(self)) co_return;
    if (!saved || saved->isEmpty()) missing.insert(e.id);
  }
  bool changedSet = missing.size() != _servicesMissingPassword.size();
  for (const QString& id : _servicesMissingPassword)
    if (!missing.contains(id)) changedSet = true;
  _servicesMissingPassword = missing;
  if (changedSet) _notify();
}

QCoro::Task<void> AppController::saveCurrentAsService(QString apiBase) {
  QPointer<AppController> self(this);
  if (_session.portalUrl().isEmpty() || _session.username().isEmpty()) co_return;
  const QString portal = ApiClient::normalizeBaseUrl(_session.portalUrl());
  qsizetype match = -1;
  for (qsizetype i = 0; i < _services.size() && match < 0; ++i)
    if (_sameServiceUrl(_services[i].zuUrl, portal) &&
        _services[i].username == _session.username())
      match = i;
  const ServiceEntry* old = match >= 0 ? &_services[match] : nullptr;

  QString base = apiBase.trimmed();
  if (base.isEmpty()) base = old ? old->effectiveApiBase() : portal;
  base = ApiClient::normalizeBaseUrl(base);

  ServiceEntry entry;
  entry.id = old ? old->id : QUuid::createUuid().toString(QUuid::WithoutBraces);
  entry.zuUrl = portal;
  entry.username = _session.username();
  if (old && !old->serverName.trimmed().isEmpty())
    entry.serverName = old->serverName.trimmed();
  else
    entry.serverName = _session.zuInfo() ? _session.zuInfo()->serviceName.trimmed() : QString();
  entry.apiBaseUrl = base;
  entry.lastConnected = Timestamp(_scheduler.now());
  const std::optional<UserConfig>& config = _session.userConfig();
  entry.expiryTime = config ? std::optional<Timestamp>(config->expiryTime)
                            : (old ? old->expiryTime : std::nullopt);
  entry.isActive = true;

  for (ServiceEntry& e : _services) {
    if (!e.isActive) continue;
    ServiceEntry::Changes off;
    off.isActive = false;
    e = e.copyWith(off);
  }
  if (match < 0)
    _services.append(entry);
  else
    _services[match] = entry;

  const QString secret = _session.password();
  if (!secret.isEmpty()) {
    co_await _saveServicePassword(entry.id, secret);
    if (!_alive(self)) co_return;
    _servicesMissingPassword.remove(entry.id);
  } else {
    _servicesMissingPassword.insert(entry.id);
  }
  co_await _saveServices();
  if (!_alive(self)) co_return;
  _notify();
}

std::optional<int> AppController::indexOfDuplicateService(
    const QString& address, const QString& username_,
    const std::optional<QString>& excludeId) const {
  const QString portal = ApiClient::normalizeBaseUrl(address);
  const QString user = username_.trimmed();
  if (portal.isEmpty() || user.isEmpty()) return std::nullopt;
  for (qsizetype i = 0; i < _services.size(); ++i) {
    const ServiceEntry& e = _services[i];
    if (excludeId && e.id == *excludeId) continue;
    if (_sameServiceUrl(e.zuUrl, portal) && e.username == user) return int(i);
  }
  return std::nullopt;
}

bool AppController::isDuplicateService(const QString& address, const QString& username_,
                                       const std::optional<QString>& excludeServiceId) const {
  return indexOfDuplicateService(address, username_, excludeServiceId).has_value();
}

std::optional<ServiceEntry> AppController::findServiceByUrl(const QString& address) const {
  const QDateTime never(QDate(2000, 1, 1), QTime(0, 0));
  std::optional<ServiceEntry> best;
  qint64 bestMicros = 0;
  for (const ServiceEntry& e : _services) {
    if (!_sameServiceUrl(e.zuUrl, address)) continue;
    const qint64 micros =
        e.lastConnected ? e.lastConnected->toMicrosSinceEpoch() : Timestamp(never).toMicrosSinceEpoch();
    // Strictly newer only: with equal times the one saved first stays.
    if (!best || micros > bestMicros) {
      best = e;
      bestMicros = micros;
    }
  }
  return best;
}

bool AppController::isDeleteOnlyService(const ServiceEntry& entry) const {
  return _servicesMissingPassword.contains(entry.id);
}

void AppController::setPendingZuUrl(const QString& address) {
  _pendingZuUrl = address.trimmed();
  _notify();
}
