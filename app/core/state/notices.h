// The official notices: the list last fetched, the ids the user has read, hidden or been shown
// as a forced notice (kept in the preferences), the forced notice still to show, and the
// version check's answer, asked once per run. Values only: the controller asks the official
// API and notifies.
#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "app/core/models/official_notice.h"
#include "app/core/models/vpn_models.h"
#include "app/core/utils/ordered_text_set.h"

class PreferencesStore;

class Notices {
 public:
  explicit Notices(std::shared_ptr<PreferencesStore> preferences);

  // The stored ids, read once; raises as the store does.
  void _ensureOfficialNoticeLocalState();

  // At most one fetch at a time: false while one is in flight.
  bool beginFetch();
  void endFetch() { _noticesFetchInFlight = false; }
  // A fetched list at now. The forced notice stays while it is on offer and not yet shown or
  // hidden; else the first such notice of the list takes its place.
  void accept(QList<OfficialNotice> list, const QDateTime& now);

  // The forced notice is gone from the screen: its id, empty when there was none.
  QString takePendingForceNotice();
  // A forced notice that was shown counts as read and is not forced again; raises when the
  // store does (the ids are then set but not stored).
  void markForceShown(const QString& id);
  // True when any id was new; raises as the store does.
  bool markRead(const QStringList& ids);
  bool dismiss(const QStringList& ids);

  QList<OfficialNotice> visible() const;
  int unreadCount() const;
  bool isRead(const QString& id) const { return _readNoticeIds.contains(id); }

  // The version check runs once per run, again after a failure: false when it ran.
  bool beginVersionCheck();
  void versionCheckFailed() { _versionChecked = false; }
  void setVersionInfo(std::optional<VersionInfo> info) { _versionInfo = std::move(info); }

  const QList<OfficialNotice>& officialNotices() const { return _officialNotices; }
  const std::optional<OfficialNotice>& pendingForceNotice() const { return _pendingForceNotice; }
  const OrderedTextSet& forceShownNoticeIds() const { return _forceShownNoticeIds; }
  bool noticeStateLoaded() const { return _noticeStateLoaded; }
  const std::optional<QDateTime>& lastNoticesFetchAt() const { return _lastNoticesFetchAt; }
  const std::optional<VersionInfo>& versionInfo() const { return _versionInfo; }
  bool versionChecked() const { return _versionChecked; }

 private:
  friend struct AppControllerTestAccess;

  void _pickPendingForceNotice(const QList<OfficialNotice>& notices);
  void _persistOfficialNoticeLocalState();

  std::shared_ptr<PreferencesStore> _preferences;
  QList<OfficialNotice> _officialNotices;
  std::optional<OfficialNotice> _pendingForceNotice;
  OrderedTextSet _readNoticeIds;
  OrderedTextSet _dismissedNoticeIds;
  OrderedTextSet _forceShownNoticeIds;
  bool _noticeStateLoaded = false;
  bool _noticesFetchInFlight = false;
  std::optional<QDateTime> _lastNoticesFetchAt;
  std::optional<VersionInfo> _versionInfo;
  bool _versionChecked = false;
};
