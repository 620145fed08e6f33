// The controller's official notices (notices.h): fetching them from the official API at start,
// on refresh and on resume, the user's read and hidden marks, and the version check.
#include <QPointer>

#include "app/core/api/api_exception.h"
#include "app/core/api/official_api_client.h"
#include "app/core/repositories/backend_repository.h"
#include "app/core/services/official_api_service.h"
#include "app/core/services/preferences_store.h"
#include "app/core/state/app_controller.h"
#include "app/core/utils/dev_log.h"

namespace {

// Wait before the single extra start-up fetch, which goes out only if no notices are held by then.
constexpr int kStartupRetryMs = 2000;
// Multiplied by the number of the failed attempt, so the pauses grow: with three attempts, 400 ms
// after the first and 800 ms after the second, and none after the last.
constexpr int kAttemptStepMs = 400;
// A resume 4999 ms after the recorded fetch is skipped, while one at exactly 5000 ms fetches
// again.
constexpr qint64 kResumeDebounceMs = 5000;

}  // namespace

// Runs the health call, the client report and the first notices fetch in that order. The
// controller may go away during either await, so each is followed by a liveness test before a
// member is used again.
QCoro::Task<void> AppController::runOfficialStartupTasks() {
  if (!_officialApi) {
    _appendAppDebug(QStringLiteral("official startup skip (JOINT off)"));
    co_return;
  }
  QPointer<AppController> self(this);
  // The local copy keeps the service object alive across the suspensions, even if the controller
  // and its own pointer are destroyed meanwhile.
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
  // Failed requests don't arrive here, since the fetch catches them attempt by attempt. What does
  // arrive was thrown outside an attempt, for instance while the local notice state was prepared,
  // and it ends the start-up work without arming the retry.
  if (failure) {
    _appendAppDebug(QStringLiteral("official startup notices outer err=") + apiErrorText(failure));
    co_return;
  }
  _noticesRetryTimer = _scheduler.createTimer();
  // The timer is armed even after a successful fetch. The callback decides whether a retry is
  // needed, so notices that came in during the wait, by whichever route, make it do nothing.
  _noticesRetryTimer->start(kStartupRetryMs, true, [self] {
    if (!_alive(self) || !self->_officialApi || !self->_notices.officialNotices().isEmpty())
      return;
    // The controller is passed as a parameter instead of being captured: a coroutine copies its
    // parameters into its frame, whereas captures stay in the lambda object, which is gone once
    // this callback returns. Nobody awaits the task, so it has to catch its own errors.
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
  const std::optional<QDateTime>& last = _notices.lastNoticesFetchAt();
  if (last && last->msecsTo(_scheduler.now()) < kResumeDebounceMs) {
    _appendAppDebug(QStringLiteral("official/notices resume debounce"));
    co_return;
  }
  co_await _fetchOfficialNoticesInternal(2, QStringLiteral("resume"));
}

// Common path of the start-up, refresh and resume fetches. Only one runs at a time: a caller that
// finds another in flight returns at once, without waiting for that one's result. When all
// attempts fail, the notices already held stay as they are and listeners aren't notified.
QCoro::Task<void> AppController::_fetchOfficialNoticesInternal(int attempts, QString reason) {
  if (!_officialApi) co_return;
  if (!_notices.beginFetch()) {
    _appendAppDebug(QStringLiteral("official/notices skip in-flight reason=") + reason);
    co_return;
  }
  QPointer<AppController> self(this);
  std::shared_ptr<OfficialApiService> api = _officialApi;
  Scheduler& scheduler = _scheduler;
  std::optional<QList<OfficialNotice>> list;
  QString lastError;
  std::exception_ptr failure;
  try {
    _notices._ensureOfficialNoticeLocalState();
    // The liveness test in the condition covers the pause at the end of the previous round.
    for (int i = 1; i <= attempts && _alive(self); ++i) {
      const QString round = QStringLiteral(" attempt=%1/%2").arg(i).arg(attempts);
      bool errored = false;
      try {
        list = co_await api->fetchNotices();
      } catch (...) {
        errored = true;
        lastError = apiErrorText(std::current_exception());
      }
      // An empty list is still an answer and ends the loop. Only nullopt or an exception leads to
      // another attempt.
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
  // The in-flight mark has to be cleared before the rethrow and before the liveness test below. If
  // either came first, the mark could stay set and later fetches would be skipped.
  if (!self) co_return;
  self->_notices.endFetch();
  if (failure) std::rethrow_exception(failure);
  if (!_alive(self)) co_return;

  if (!list) {
    _appendAppDebug(QStringLiteral("official/notices FAIL reason=") + reason +
                    QStringLiteral(" last=") + lastError +
                    QStringLiteral(" keep_cached=") +
                    QString::number(_notices.officialNotices().size()));
    co_return;
  }
  _notices.accept(*list, _scheduler.now());
  const std::optional<OfficialNotice>& force = _notices.pendingForceNotice();
  _appendAppDebug(QStringLiteral("official/notices ok reason=") + reason + QStringLiteral(" count=") +
                  QString::number(_notices.officialNotices().size()) + QStringLiteral(" force=") +
                  (force ? force->id : QStringLiteral("-")));
  _notify();
}

// The notice is taken off before it is marked as shown, and listeners are notified even if marking
// throws. The error reaches the caller only after that.
QCoro::Task<void> AppController::clearPendingForceNotice() {
  const QString id = _notices.takePendingForceNotice();
  std::exception_ptr failure;
  try {
    if (!id.isEmpty() && !_disposed) _notices.markForceShown(id);
  } catch (...) {
    failure = std::current_exception();
  }
  _notify();
  if (failure) std::rethrow_exception(failure);
  co_return;
}

// Listeners are notified only when markRead returns true; dismissOfficialNotices follows the same
// pattern.
QCoro::Task<void> AppController::markOfficialNoticesRead(QStringList ids) {
  if (!_disposed && _notices.markRead(ids)) _notify();
  co_return;
}

QCoro::Task<void> AppController::dismissOfficialNotices(QStringList ids) {
  if (!_disposed && _notices.dismiss(ids)) _notify();
  co_return;
}

// The ids are gathered into a list of their own first, so dismissing doesn't alter the notices
// while they are being walked.
QCoro::Task<void> AppController::dismissAllVisibleOfficialNotices() {
  QStringList ids;
  for (const OfficialNotice& n : _notices.visible()) ids.append(n.id);
  co_await dismissOfficialNotices(std::move(ids));
}

// Asks the official service when there is one, otherwise the backend repository with this app's
// version. A refused beginVersionCheck ends the call without a request. If the controller is gone
// when the answer arrives, neither a result nor a failure is recorded.
QCoro::Task<void> AppController::checkVersion() {
  if (!_notices.beginVersionCheck()) co_return;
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
    _notices.versionCheckFailed();
    DevLog("AppController", QStringLiteral("checkVersion failed: ") + apiErrorText(failure));
    co_return;
  }
  // The result may be empty here; it is stored and notified all the same.
  _notices.setVersionInfo(result);
  _notify();
}
