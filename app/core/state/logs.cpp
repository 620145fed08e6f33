/*
 * Sets up the log sinks and tracks the report upload: a start drops the previous result, and an
 * end stores the new one.
 */
#include "app/core/state/logs.h"

#include "app/core/utils/host_log_tail.h"

Logs::Logs(Scheduler& scheduler, QString appDebugLogPath, QString vpnDebugLogPath)
    : _appDebugLog(scheduler, std::move(appDebugLogPath)),
      _vpnDebugLogFile(std::move(vpnDebugLogPath)),
      _sessionLog(scheduler) {}

QString Logs::readVpnDebugLogTail() const { return host_log_tail::read(_vpnDebugLogFile); }

void Logs::uploadStarted() {
  _isUploadingLog = true;
  _logUploadResult.reset();
}

void Logs::uploadEnded(bool succeeded) {
  _logUploadResult = succeeded ? QStringLiteral("success") : QStringLiteral("fail");
  _isUploadingLog = false;
}

// An upload under way stays marked as running; uploadEnded resets that.
void Logs::clear() {
  _sessionLog.clear();
  _logUploadResult.reset();
}
