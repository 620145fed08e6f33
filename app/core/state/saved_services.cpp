/*
 * Keeps the service entries and the ids without a password in memory, and stores the entries as
 * one JSON array in the preferences. Methods that change entries work on the list in memory only,
 * and the change lasts beyond the run once _saveServices has written it. Addresses are compared in
 * the form ApiClient::normalizeBaseUrl gives them. Passwords stay out of the array: the coroutines
 * at the end keep them in the secure store under a key made from the entry's id, so an entry must
 * keep its id to keep its password.
 */
#include "app/core/state/saved_services.h"

#include <QUuid>

#include "app/core/api/api_client.h"
#include "app/core/models/json_parse.h"
#include "app/core/services/preferences_store.h"
#include "app/core/services/secure_store.h"
#include "app/core/state/session.h"
#include "app/core/utils/dev_log.h"

namespace {

const char kSavedServices[] = "saved_services";
const QString kVerifyFailed = QStringLiteral("saveServicePassword: keychain write verify failed");

// The same key serves the secure store and the older copy in the preferences: id "a1" gives
// "svc_pwd_a1". Another prefix would leave the passwords already stored out of reach.
QString PasswordKey(const QString& id) { return QStringLiteral("svc_pwd_") + id; }
QString ErrorText(const std::exception& e) { return QString::fromUtf8(e.what()); }

}  // namespace

SavedServices::SavedServices(std::shared_ptr<PreferencesStore> preferences,
                             std::shared_ptr<SecureStore> secureStore)
    : _preferences(std::move(preferences)), _secureStore(std::move(secureStore)) {}

bool SavedServices::_sameServiceUrl(const QString& a, const QString& b) {
  return ApiClient::normalizeBaseUrl(a) == ApiClient::normalizeBaseUrl(b);
}

std::optional<ServiceEntry> SavedServices::active(const QString& portalUrl,
                                                  const QString& username) const {
  for (const ServiceEntry& e : _services)
    if (e.isActive) return e;
  if (_services.isEmpty()) return std::nullopt;
  // Without both parts of the account there is nothing to match, so the first entry stands in.
  // Only an empty list gives no entry at all.
  if (portalUrl.isEmpty() || username.isEmpty()) return _services.first();
  const QString portal = ApiClient::normalizeBaseUrl(portalUrl);
  for (const ServiceEntry& e : _services)
    if (ApiClient::normalizeBaseUrl(e.zuUrl) == portal && e.username == username) return e;
  return _services.first();
}

std::optional<ServiceEntry> SavedServices::find(const QString& id) const {
  const qsizetype index = indexOf(id);
  if (index < 0) return std::nullopt;
  // A copy: later changes of the list do not show in it, and changes to it do not reach the list.
  return _services[index];
}

qsizetype SavedServices::indexOf(const QString& id) const {
  for (qsizetype i = 0; i < _services.size(); ++i)
    if (_services[i].id == id) return i;
  return -1;
}

std::optional<int> SavedServices::indexOfDuplicateService(
    const QString& address, const QString& username,
    const std::optional<QString>& excludeId) const {
  const QString portal = ApiClient::normalizeBaseUrl(address);
  const QString user = username.trimmed();
  // An incomplete account is never a duplicate. The name given is trimmed, while the stored names
  // are compared as they stand.
  if (portal.isEmpty() || user.isEmpty()) return std::nullopt;
  for (qsizetype i = 0; i < _services.size(); ++i) {
    const ServiceEntry& e = _services[i];
    // Lets an entry be checked against the others without matching itself.
    if (excludeId && e.id == *excludeId) continue;
    if (_sameServiceUrl(e.zuUrl, portal) && e.username == user) return int(i);
  }
  return std::nullopt;
}

std::optional<ServiceEntry> SavedServices::findServiceByUrl(const QString& address) const {
  const QDateTime never(QDate(2000, 1, 1), QTime(0, 0));
  std::optional<ServiceEntry> best;
  qint64 bestMicros = 0;
  for (const ServiceEntry& e : _services) {
    if (!_sameServiceUrl(e.zuUrl, address)) continue;
    // An entry with no recorded connection ranks as if it had connected at the start of 2000, so
    // one with a later time beats it. It is still found when it is the only match, because the
    // first match is taken whatever its time.
    const qint64 micros = e.lastConnected ? e.lastConnected->toMicrosSinceEpoch()
                                          : Timestamp(never).toMicrosSinceEpoch();
    // Strictly newer only: with equal times the one saved first stays.
    if (!best || micros > bestMicros) {
      best = e;
      bestMicros = micros;
    }
  }
  return best;
}

// Call this while the leaving service is still in the list, since index counts it. For A, B, C, D
// with B leaving and C lacking a password, the first loop skips C and gives D. If D lacks one too,
// the second loop gives A; if none has one, the neighbour C is the answer.
std::optional<QString> SavedServices::successorOf(qsizetype index) const {
  for (qsizetype i = index + 1; i < _services.size(); ++i)
    if (!isDeleteOnlyService(_services[i])) return _services[i].id;
  for (qsizetype i = index - 1; i >= 0; --i)
    if (!isDeleteOnlyService(_services[i])) return _services[i].id;
  if (index + 1 < _services.size()) return _services[index + 1].id;
  if (index > 0) return _services[index - 1].id;
  return std::nullopt;
}

bool SavedServices::load() {
  const std::optional<QString> text = _preferences->getString(kSavedServices);
  if (!text || text->isEmpty()) return false;
  const Json array = json_parse::parse(text->toStdString());
  if (!array.is_array()) throw JsonTypeError("saved_services is not a JSON array");
  // Filled apart from _services, so an entry that fails to parse raises with the current list
  // untouched.
  QList<ServiceEntry> loaded;
  for (const Json& item : array) loaded.append(ServiceEntry::fromJson(item));
  _services = loaded;
  return true;
}

void SavedServices::_saveServices() {
  Json array = Json::array();
  for (const ServiceEntry& e : _services) array.push_back(e.toJson());
  try {
    _preferences->setString(kSavedServices, QString::fromStdString(array.dump()));
  } catch (const std::exception& e) {
    DevLog("AppController", "saveServices failed: " + ErrorText(e));
  }
}

// The predicate is asked once per entry and its answer replaces the old mark. Nothing here limits
// it to one entry: a predicate true for two leaves two active.
void SavedServices::setActive(const std::function<bool(const ServiceEntry&)>& on) {
  for (ServiceEntry& e : _services) {
    ServiceEntry::Changes changes;
    changes.isActive = on(e);
    e = e.copyWith(changes);
  }
}

void SavedServices::update(const QString& id, const ServiceEntry::Changes& changes) {
  for (ServiceEntry& e : _services)
    if (e.id == id) e = e.copyWith(changes);
}

ServiceEntry SavedServices::recordSession(const Session& session, const QString& apiBase,
                                          const QDateTime& now) {
  const QString portal = ApiClient::normalizeBaseUrl(session.portalUrl());
  qsizetype match = -1;
  for (qsizetype i = 0; i < _services.size() && match < 0; ++i)
    if (_sameServiceUrl(_services[i].zuUrl, portal) && _services[i].username == session.username())
      match = i;
  // Points into _services, so it may only be used before the entries are replaced or appended
  // below: the first would change what it shows, the second could move the storage.
  const ServiceEntry* old = match >= 0 ? &_services[match] : nullptr;

  QString base = apiBase.trimmed();
  // With a blank apiBase, a known entry keeps the base it has, and a new one falls back to the
  // portal address.
  if (base.isEmpty()) base = old ? old->effectiveApiBase() : portal;
  base = ApiClient::normalizeBaseUrl(base);

  ServiceEntry entry;
  entry.id = old ? old->id : QUuid::createUuid().toString(QUuid::WithoutBraces);
  entry.zuUrl = portal;
  entry.username = session.username();
  // A name already saved wins over the one the service reports; that one only fills a blank.
  if (old && !old->serverName.trimmed().isEmpty())
    entry.serverName = old->serverName.trimmed();
  else
    entry.serverName = session.zuInfo() ? session.zuInfo()->serviceName.trimmed() : QString();
  entry.apiBaseUrl = base;
  entry.lastConnected = Timestamp(now);
  const std::optional<UserConfig>& config = session.userConfig();
  // Without a user configuration the expiry known so far is kept rather than wiped.
  entry.expiryTime = config ? std::optional<Timestamp>(config->expiryTime)
                            : (old ? old->expiryTime : std::nullopt);
  entry.isActive = true;

  // The other marks go off before the entry is put in, which leaves it the only active one. A
  // known service keeps its place in the list; a new one goes to the end.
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
  return entry;
}

bool SavedServices::recordExpiry(const QString& portalUrl, const QString& username,
                                 const Timestamp& expiry) {
  for (ServiceEntry& entry : _services) {
    if (!_sameServiceUrl(entry.zuUrl, portalUrl) || entry.username != username) continue;
    // False covers both an unchanged expiry and an account that is not in the list, so true alone
    // means there is something to store.
    if (entry.expiryTime == expiry) return false;
    ServiceEntry::Changes changes;
    changes.expiryTime = expiry;
    entry = entry.copyWith(changes);
    return true;
  }
  return false;
}

// Order and membership come from the present list, contents from before. With A and B before and a
// changed B and a new C now, the result is the old B alone: A is no longer listed, and C has no
// earlier form.
void SavedServices::restore(const QList<ServiceEntry>& before) {
  QList<ServiceEntry> restored;
  for (const ServiceEntry& e : _services)
    for (const ServiceEntry& earlier : before)
      if (earlier.id == e.id) restored.append(earlier);
  _services = restored;
}

void SavedServices::remove(const QString& id) {
  // Takes out the entry and its missing-password mark only; the stored password is left to
  // forgetPassword.
  _services.removeIf([&id](const ServiceEntry& e) { return e.id == id; });
  _servicesMissingPassword.remove(id);
}

void SavedServices::setMissingPassword(const QString& id, bool missing) {
  if (missing)
    _servicesMissingPassword.insert(id);
  else
    _servicesMissingPassword.remove(id);
}

bool SavedServices::setServicesMissingPassword(OrderedTextSet missing) {
  // Equal sizes with every old id present in the new set mean equal sets, whatever their order.
  // For a, b against b, c the sizes agree but a is absent, so the set changed. The comparison has
  // to come before the move below.
  bool changedSet = missing.size() != _servicesMissingPassword.size();
  for (const QString& id : _servicesMissingPassword)
    if (!missing.contains(id)) changedSet = true;
  _servicesMissingPassword = std::move(missing);
  return changedSet;
}

QCoro::Task<void> SavedServices::_saveServicePassword(QString id, QString password) {
  // The local copy keeps the store alive while the coroutine is suspended, and no member is
  // touched after this line. The parameters are taken by value for the same reason.
  std::shared_ptr<SecureStore> store = _secureStore;
  const QString key = PasswordKey(id);
  bool verified = false;
  try {
    co_await store->write(key, password);
    // Read back because a write that returns without raising is not taken as proof that the
    // password was stored.
    const std::optional<QString> back = co_await store->read(key);
    verified = back && *back == password;
  } catch (const std::exception& e) {
    DevLog("AppController", "saveServicePassword keychain failed: " + ErrorText(e));
    throw;
  }
  if (!verified) {
    DevLog("AppController", kVerifyFailed);
    throw SecureStoreError(kVerifyFailed.toStdString());
  }
}

QCoro::Task<std::optional<QString>> SavedServices::getSavedPassword(QString id) const {
  std::shared_ptr<SecureStore> store = _secureStore;
  std::shared_ptr<PreferencesStore> prefs = _preferences;
  const QString key = PasswordKey(id);
  try {
    const std::optional<QString> value = co_await store->read(key);
    // An empty value counts as none. Like a failed read, it leads on to the copy in the
    // preferences.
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
  // The clear copy goes only after the write has returned. If the write raised, that copy stays
  // and the move is tried again at the next read that gets this far; the caller receives the
  // password either way.
  if (moved) {
    try {
      prefs->remove(key);
    } catch (const std::exception&) {
    }
  }
  co_return std::optional<QString>(*plain);
}

QCoro::Task<void> SavedServices::forgetPassword(QString id) {
  std::shared_ptr<SecureStore> store = _secureStore;
  const QString key = PasswordKey(id);
  // The copy in the clear first: nothing of the list runs after the await.
  try {
    _preferences->remove(key);
  } catch (const std::exception&) {
  }
  // Each removal has its own try block, so a failure in the preferences does not keep the secure
  // store from being cleared.
  try {
    co_await store->remove(key);
  } catch (const std::exception&) {
  }
}
