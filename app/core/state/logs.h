// The controller's logs: the session log, the app debug log, where the host's log is, and the
// state of the log report's upload. Values only: the controller builds the report from its
// session and notifies.
#pragma once

#include <QString>
#include <optional>

#include "app/core/utils/app_debug_log.h"
#include "app/core/utils/scheduler.h"
#include "app/core/utils/session_log.h"

class Logs {
 public:
  Logs(Scheduler& scheduler, QString appDebugLogPath, QString vpnDebugLogPath);

  void appendSession(const QString& text) { _sessionLog.append(text); }
  void appendAppDebug(const QString& text) const { _appDebugLog.append(text); }
  QString vpnDebugLogPath() const { return _vpnDebugLogFile; }
  QString readVpnDebugLogTail() const;

  // An upload starts (no result yet) and ends with its outcome, "success" or "fail".
  void uploadStarted();
  void uploadEnded(bool succeeded);
  // The session log and the last upload's outcome.
  void clear();
  void clearLogUploadResult() { _logUploadResult.reset(); }

  const SessionLog& sessionLog() const { return _sessionLog; }
  bool isUploadingLog() const { return _isUploadingLog; }
  const std::optional<QString>& logUploadResult() const { return _logUploadResult; }

 private:
  friend struct AppControllerTestAccess;

  AppDebugLog _appDebugLog;
  QString _vpnDebugLogFile;
  SessionLog _sessionLog;
  bool _isUploadingLog = false;
  std::optional<QString> _logUploadResult;
};
