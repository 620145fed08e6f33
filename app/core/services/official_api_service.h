// The maker's official API: notices for all users, a health probe, the launch report and the
// version check. Every operation here catches its own failures and answers null, false or
// nothing, with one diagnostic message.
#pragma once

#include <QList>
#include <QString>
#include <QCoro/QCoroTask>
#include <memory>
#include <optional>

#include "app/core/api/official_api_client.h"
#include "app/core/models/official_notice.h"
#include "app/core/models/vpn_models.h"

class PreferencesStore;

class OfficialApiService {
 public:
  struct Deps {
    QString baseUrl;                                // blank: not configured
    std::shared_ptr<PreferencesStore> preferences;  // null: the user's store
    Scheduler* scheduler = nullptr;                 // null: Scheduler::system()
    QString appVersion = OfficialConfig::appVersion();
  };

  explicit OfficialApiService(Deps deps);
  ~OfficialApiService();

  OfficialApiClient& client() { return *_client; }

  // null when the request failed.
  QCoro::Task<std::optional<QList<OfficialNotice>>> fetchNotices();
  QCoro::Task<bool> health();
  // Only "launch" is sent.
  QCoro::Task<void> reportClientInfo(QString event);
  // An update offered, else null (also on every failure).
  QCoro::Task<std::optional<VersionInfo>> versionCheck();
  // Throws PreferencesError when the store fails.
  QCoro::Task<QString> getOrCreateInstallId();

  static bool _installIdOk(const QString& id);

 private:
  QString _versionPart() const;  // up to "+"
  QString _buildPart() const;    // after "+", empty without one

  std::shared_ptr<PreferencesStore> _preferences;
  QString _appVersion;
  std::unique_ptr<OfficialApiClient> _client;
};
