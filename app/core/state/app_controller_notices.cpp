// The controller's official notices (the list, the user's read and hidden state, the forced
// notice) and the version check, once per run.
#include <QPointer>

#include "app/core/api/api_exception.h"
#include "app/core/api/official_api_client.h"
#include "app/core/repositories/backend_repository.h"
#include "app/core/services/official_api_service.h"
#include "app/core/services/preferences_store.h"
#include "app/core/state/app_controller.h"
#include "app/core/utils/dev_log.h"

namespace {

const QString kReadKey = QStringLiteral("official_notice_read_ids");
const QString kDismissedKey = QStringLiteral("official_notice_dismissed_ids");
const QString kForceShownKey = QStringLiteral("official_notice_force_shown_ids");
constexpr int kStartupRetryMs = 2000;
constexpr int kAttemptStepMs = 400;
constexpr qint64 kResumeDebounceMs = 5000;

QString ErrorText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const ApiException& a) {
    return a.toString();
  } catch (const std::exception& x) {
    return QString::fromUtf8(x.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

}  // namespace

QCoro::Task<void> AppController::runOfficialStartupTasks() {
  if (!_officialApi) {
    _appendAppDebug(QStringLiteral("official startup skip (JOINT off)"));
    co_return;
  }
  QPointer<AppController> self(this);
  std::shared_ptr<OfficialApiService> api = _officialApi;
  co_await api->health();
  if (!_alive(self)) co_return;
  api->reportClientInfo(QStringLiteral("launch"));
  std::exception_ptr failure;
  try {
    co_await _fetchOfficialNoticesInternal(3, QStringLiteral("startup"));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!_alive(self)) co_return;
  if (failure) {
    _appendAppDebug(QStringLiteral("official startup notices outer err=") + ErrorText(failure));
    co_return;
  }
  _noticesRetryTimer = _scheduler.createTimer();
  _noticesRetryTimer->start(kStartupRetryMs, true, [self] {
    if (!_alive(self) || !self->_officialApi || !self->_officialNotices.isEmpty()) return;
    [](QPointer<AppController> c) -> QCoro::Task<void> {
      try {
        co_await c->_fetchOfficialNoticesInternal(2, QStringLiteral("startup_retry"));
      } catch (const std::exception& e) {
        DevLog("AppController", QStringLiteral("startup notice retry failed: ") +
                                    QString::fromUtf8(e.what()));
      }
    }(self);
  });
}

QCoro::Task<void> AppController::refreshOfficialNotices() {
  co_await _fetchOfficialNoticesInternal(2, QStringLiteral("refresh"));
}

QCoro::Task<void> AppController::refreshOfficialNoticesOnResume() {
  if (!_officialApi) co_return;
  if (_lastNoticesFetchAt &&
      _lastNoticesFetchAt->msecsTo(_scheduler.now()) < kResumeDebounceMs) {
    _appendAppDebug(QStringLiteral("official/notices resume debounce"));
    co_return;
  }
  co_await _fetchOfficialNoticesInternal(2, QStringLiteral("resume"));
}

QCoro::Task<void> AppController::_fetchOfficialNoticesInternal(int attempts, QString reason) {
  if (!_officialApi) co_return;
  if (_noticesFetchInFlight) {
    _appendAppDebug(QStringLiteral("official/notices skip in-flight reason=") + reason);
    co_return;
  }
  QPointer<AppController> self(this);
  std::shared_ptr<OfficialApiService> api = _officialApi;
  Scheduler& scheduler = _scheduler;
  _noticesFetchInFlight = true;
  std::optional<QList<OfficialNotice>> list;
  QString lastError;
  std::exception_ptr failure;
  try {
    co_await _ensureOfficialNoticeLocalState();
    for (int i = 1; i <= attempts && _alive(self); ++i) {
      const QString round = QStringLiteral(" attempt=%1/%2").arg(i).arg(attempts);
      bool errored = false;
      try {
        list = co_await api->fetchNotices();
      } catch (...) {
        errored = true;
        lastError = ErrorText(std::current_exception());
      }
      if (list || !_alive(self)) break;
      if (errored) {
        _appendAppDebug(QStringLiteral("official/notices err reason=") + reason + round +
                        QStringLiteral(" err=") + lastError);
      } else {
        lastError = QStringLiteral("null/unreachable");
        _appendAppDebug(QStringLiteral("official/notices miss reason=") + reason + round);
      }
      if (i < attempts) co_await scheduler.delay(i * kAttemptStepMs);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  self->_noticesFetchInFlight = false;
  if (failure) std::rethrow_exception(failure);
  if (!_alive(self)) co_return;

  if (!list) {
    _appendAppDebug(QStringLiteral("official/notices FAIL reason=") + reason +
                    QStringLiteral(" last=") + lastError +
                    QStringLiteral(" keep_cached=") + QString::number(_officialNotices.size()));
    co_return;
  }
  _officialNotices = *list;
  const bool keep = _pendingForceNotice && !_forceShownNoticeIds.contains(_pendingForceNotice->id) &&
                    !_dismissedNoticeIds.contains(_pendingForceNotice->id) &&
                    std::any_of(_officialNotices.begin(), _officialNotices.end(),
                                [&](const OfficialNotice& n) { return n.id == _pendingForceNotice->id; });
  if (!keep) _pickPendingForceNotice(_officialNotices);
  _lastNoticesFetchAt = _scheduler.now();
  _appendAppDebug(QStringLiteral("official/notices ok reason=") + reason + QStringLiteral(" count=") +
                  QString::number(_officialNotices.size()) + QStringLiteral(" force=") +
                  (_pendingForceNotice ? _pendingForceNotice->id : QStringLiteral("-")));
  _notify();
}

void AppController::_pickPendingForceNotice(const QList<OfficialNotice>& notices) {
  _pendingForceNotice.reset();
  for (const OfficialNotice& n : notices) {
    if (n.forcePopup && !n.id.isEmpty() && !_forceShownNoticeIds.contains(n.id) &&
        !_dismissedNoticeIds.contains(n.id)) {
      _pendingForceNotice = n;
      return;
    }
  }
}

QCoro::Task<void> AppController::clearPendingForceNotice() {
  const QString id = _pendingForceNotice ? _pendingForceNotice->id : QString();
  _pendingForceNotice.reset();
  if (!id.isEmpty()) {
    QPointer<AppController> self(this);
    std::exception_ptr failure;
    try {
      co_await _ensureOfficialNoticeLocalState();
      if (_alive(self)) {
        _forceShownNoticeIds.insert(id);
        _readNoticeIds.insert(id);
        co_await _persistOfficialNoticeLocalState();
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (!_alive(self)) co_return;
    _notify();
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  _notify();
}

QCoro::Task<void> AppController::_ensureOfficialNoticeLocalState() {
  // The preferences store reads synchronously, so a load never overlaps another.
  if (_noticeStateLoaded) co_return;
  const auto load = [this](OrderedTextSet& set, const QString& key) {
    set.clear();
    for (const QString& id : _preferences->getStringList(key).value_or(QStringList())) set.insert(id);
  };
  load(_readNoticeIds, kReadKey);
  load(_dismissedNoticeIds, kDismissedKey);
  load(_forceShownNoticeIds, kForceShownKey);
  _noticeStateLoaded = true;
}

QCoro::Task<void> AppController::_persistOfficialNoticeLocalState() {
  _preferences->setStringList(kReadKey, _readNoticeIds.values());
  _preferences->setStringList(kDismissedKey, _dismissedNoticeIds.values());
  _preferences->setStringList(kForceShownKey, _forceShownNoticeIds.values());
  co_return;
}

QList<OfficialNotice> AppController::visibleOfficialNotices() const {
  QList<OfficialNotice> out;
  for (const OfficialNotice& n : _officialNotices)
    if (!n.id.isEmpty() && !_dismissedNoticeIds.contains(n.id)) out.append(n);
  return out;
}

int AppController::officialNoticesUnreadCount() const {
  int count = 0;
  for (const OfficialNotice& n : visibleOfficialNotices())
    if (!_readNoticeIds.contains(n.id)) ++count;
  return count;
}

bool AppController::isOfficialNoticeRead(const QString& id) const { return _readNoticeIds.contains(id); }

QCoro::Task<void> AppController::markOfficialNoticesRead(QStringList ids) {
  QPointer<AppController> self(this);
  co_await _ensureOfficialNoticeLocalState();
  if (!_alive(self)) co_return;
  bool added = false;
  for (const QString& id : ids)
    if (!id.isEmpty()) added = _readNoticeIds.insert(id) || added;
  if (!added) co_return;
  co_await _persistOfficialNoticeLocalState();
  if (_alive(self)) _notify();
}

QCoro::Task<void> AppController::dismissOfficialNotices(QStringList ids) {
  QPointer<AppController> self(this);
  co_await _ensureOfficialNoticeLocalState();
  if (!_alive(self)) co_return;
  bool added = false;
  for (const QString& id : ids) {
    if (id.isEmpty()) continue;
    added = _dismissedNoticeIds.insert(id) || added;
    _readNoticeIds.insert(id);
  }
  if (!added) co_return;
  co_await _persistOfficialNoticeLocalState();
  if (_alive(self)) _notify();
}

QCoro::Task<void> AppController::dismissAllVisibleOfficialNotices() {
  QStringList ids;
  for (const OfficialNotice& n : visibleOfficialNotices()) ids.append(n.id);
  co_await dismissOfficialNotices(std::move(ids));
}

QCoro::Task<void> AppController::checkVersion() {
  if (_versionChecked) co_return;
  _versionChecked = true;
  QPointer<AppController> self(this);
  std::shared_ptr<OfficialApiService> api = _officialApi;
  std::optional<VersionInfo> result;
  std::exception_ptr failure;
  try {
    if (api) {
      result = co_await api->versionCheck();
    } else {
      const QString version = OfficialConfig::appVersion();
      result = co_await _repository.checkVersion(version);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!_alive(self)) co_return;
  if (failure) {
    _versionChecked = false;
    DevLog("AppController", QStringLiteral("checkVersion failed: ") + ErrorText(failure));
    co_return;
  }
  _versionInfo = result;
  _notify();
}
