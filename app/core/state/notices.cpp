/*
 * Holds the fetched notices next to three id sets (read, dismissed, force-shown) that are mirrored
 * in the preferences. The marking methods load the sets before changing them, while accept and the
 * const queries take them as they stand in memory, so the stored state has to be loaded before
 * those. beginFetch and endFetch bracket a fetch; accept swaps in its list and settles the pending
 * forced notice.
 */
#include "app/core/state/notices.h"

#include <algorithm>

#include "app/core/services/preferences_store.h"

namespace {

const QString kReadKey = QStringLiteral("official_notice_read_ids");
const QString kDismissedKey = QStringLiteral("official_notice_dismissed_ids");
const QString kForceShownKey = QStringLiteral("official_notice_force_shown_ids");

}  // namespace

Notices::Notices(std::shared_ptr<PreferencesStore> preferences)
    : _preferences(std::move(preferences)) {}

void Notices::_ensureOfficialNoticeLocalState() {
  // The preferences store reads synchronously, so a load never overlaps another.
  if (_noticeStateLoaded) return;
  const auto load = [this](OrderedTextSet& set, const QString& key) {
    // Emptied first, so a load repeated after a failed one starts clean.
    set.clear();
    for (const QString& id : _preferences->getStringList(key).value_or(QStringList())) set.insert(id);
  };
  load(_readNoticeIds, kReadKey);
  load(_dismissedNoticeIds, kDismissedKey);
  load(_forceShownNoticeIds, kForceShownKey);
  // Set last: when a read raises, the flag stays false and the next call reads all three lists
  // again.
  _noticeStateLoaded = true;
}

void Notices::_persistOfficialNoticeLocalState() {
  _preferences->setStringList(kReadKey, _readNoticeIds.values());
  _preferences->setStringList(kDismissedKey, _dismissedNoticeIds.values());
  _preferences->setStringList(kForceShownKey, _forceShownNoticeIds.values());
}

bool Notices::beginFetch() {
  if (_noticesFetchInFlight) return false;
  _noticesFetchInFlight = true;
  return true;
}

void Notices::accept(QList<OfficialNotice> list, const QDateTime& now) {
  _officialNotices = std::move(list);
  const auto onOffer = [this](const QString& id) {
    return std::any_of(_officialNotices.begin(), _officialNotices.end(),
                       [&id](const OfficialNotice& n) { return n.id == id; });
  };
  // The sets may have changed since the notice was picked, so all three conditions are tested
  // again. A kept notice is the earlier copy, not the one in the new list.
  const bool keep = _pendingForceNotice && !_forceShownNoticeIds.contains(_pendingForceNotice->id) &&
                    !_dismissedNoticeIds.contains(_pendingForceNotice->id) &&
                    onOffer(_pendingForceNotice->id);
  if (!keep) _pickPendingForceNotice(_officialNotices);
  _lastNoticesFetchAt = now;
}

void Notices::_pickPendingForceNotice(const QList<OfficialNotice>& notices) {
  _pendingForceNotice.reset();
  for (const OfficialNotice& n : notices) {
    // A notice without an id could not be recorded as shown, so it is passed over.
    if (n.forcePopup && !n.id.isEmpty() && !_forceShownNoticeIds.contains(n.id) &&
        !_dismissedNoticeIds.contains(n.id)) {
      _pendingForceNotice = n;
      return;
    }
  }
}

// Taking the notice does not mark it: until markForceShown or dismiss records the id, a later
// accept can pick it again.
QString Notices::takePendingForceNotice() {
  const QString id = _pendingForceNotice ? _pendingForceNotice->id : QString();
  _pendingForceNotice.reset();
  return id;
}

void Notices::markForceShown(const QString& id) {
  _ensureOfficialNoticeLocalState();
  _forceShownNoticeIds.insert(id);
  _readNoticeIds.insert(id);
  _persistOfficialNoticeLocalState();
}

bool Notices::markRead(const QStringList& ids) {
  _ensureOfficialNoticeLocalState();
  bool added = false;
  // The insert stands left of the ||, so it runs for every non-empty id; the other way round, the
  // first new id would end the inserting.
  for (const QString& id : ids)
    if (!id.isEmpty()) added = _readNoticeIds.insert(id) || added;
  if (added) _persistOfficialNoticeLocalState();
  return added;
}

bool Notices::dismiss(const QStringList& ids) {
  _ensureOfficialNoticeLocalState();
  bool added = false;
  for (const QString& id : ids) {
    if (id.isEmpty()) continue;
    // Only a new dismissal counts for the result: an id already read but not yet dismissed still
    // gives true.
    added = _dismissedNoticeIds.insert(id) || added;
    _readNoticeIds.insert(id);
  }
  if (added) _persistOfficialNoticeLocalState();
  return added;
}

QList<OfficialNotice> Notices::visible() const {
  QList<OfficialNotice> out;
  for (const OfficialNotice& n : _officialNotices)
    if (!n.id.isEmpty() && !_dismissedNoticeIds.contains(n.id)) out.append(n);
  return out;
}

int Notices::unreadCount() const {
  int count = 0;
  for (const OfficialNotice& n : visible())
    if (!_readNoticeIds.contains(n.id)) ++count;
  return count;
}

bool Notices::beginVersionCheck() {
  if (_versionChecked) return false;
  // Set before the check has an answer, so a second caller is turned away while the first still
  // waits.
  _versionChecked = true;
  return true;
}
