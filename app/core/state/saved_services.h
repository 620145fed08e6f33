// The saved services: the list as stored in the preferences, each one's password in the secure
// store (a copy in the clear from an earlier version moves there when it is read), the ones
// without a password (they can only be removed), duplicates and look-ups. Changes of the list
// are stored by _saveServices, when the caller says.
#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/models/auth_models.h"
#include "app/core/utils/ordered_text_set.h"
#include <QCoro/QCoroTask>

class PreferencesStore;
class SecureStore;
class Session;

class SavedServices {
 public:
  SavedServices(std::shared_ptr<PreferencesStore> preferences,
                std::shared_ptr<SecureStore> secureStore);

  const QList<ServiceEntry>& services() const { return _services; }
  const OrderedTextSet& servicesMissingPassword() const { return _servicesMissingPassword; }

  static bool _sameServiceUrl(const QString& a, const QString& b);
  // The entry marked active; else the one of this portal and user; else the first.
  std::optional<ServiceEntry> active(const QString& portalUrl, const QString& username) const;
  std::optional<ServiceEntry> find(const QString& id) const;
  // Where id stands in the list, -1 when it is not there.
  qsizetype indexOf(const QString& id) const;
  std::optional<int> indexOfDuplicateService(const QString& address, const QString& username,
                                             const std::optional<QString>& excludeId) const;
  // The one of this address signed in to last; with equal times the one saved first.
  std::optional<ServiceEntry> findServiceByUrl(const QString& address) const;
  bool isDeleteOnlyService(const ServiceEntry& entry) const {
    return _servicesMissingPassword.contains(entry.id);
  }
  // Who takes over from the service at index when it goes: the next one that can sign in after
  // it, else before it, else its neighbour after or before.
  std::optional<QString> successorOf(qsizetype index) const;

  // The stored list; false when none is stored. Raises when it does not parse.
  bool load();
  // Stores the list; a failure is logged and costs the change at the next start.
  void _saveServices();

  void setActive(const std::function<bool(const ServiceEntry&)>& on);
  void update(const QString& id, const ServiceEntry::Changes& changes);
  // The signed-in session as the active service, on apiBase (else the entry's own or the
  // portal); its entry, with the id it keeps or a new one.
  ServiceEntry recordSession(const Session& session, const QString& apiBase, const QDateTime& now);
  // The expiry the sign-in gave to the entry of portal and user; true when it changed.
  bool recordExpiry(const QString& portalUrl, const QString& username, const Timestamp& expiry);
  // The entries still in the list as they were in before.
  void restore(const QList<ServiceEntry>& before);
  void remove(const QString& id);
  void setMissingPassword(const QString& id, bool missing);
  // True when the set changed.
  bool setServicesMissingPassword(OrderedTextSet missing);

  // These use only the stores they copied before their first await, so they may outlive the
  // list. Raises when the password did not reach the secure store.
  QCoro::Task<void> _saveServicePassword(QString id, QString password);
  QCoro::Task<std::optional<QString>> getSavedPassword(QString id) const;
  // The password of a removed service, from the file and the secure store; failures ignored.
  QCoro::Task<void> forgetPassword(QString id);

 private:
  friend struct AppControllerTestAccess;

  std::shared_ptr<PreferencesStore> _preferences;
  std::shared_ptr<SecureStore> _secureStore;
  QList<ServiceEntry> _services;
  OrderedTextSet _servicesMissingPassword;
};
