// The log report: the controller's state, the session events and the host log's tail, as the log
// screens show it and the upload sends it. Built on demand; carries no password, token, cookie
// or key, and no URL query.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>

#include "app/core/models/auth_models.h"
#include "app/core/models/vpn_status.h"

struct LogReportInput {
  QDateTime now;  // local time
  QString username;
  QString portalUrl;
  VpnStatus status = VpnStatus::disconnected;
  std::optional<ZuNode> selectedNode;
  std::optional<QString> dataTransport;
  std::optional<QString> errorMessage;
  qsizetype pushMessageCount = 0;
  qsizetype splitRouteCount = 0;
  QString deviceInfo;
  QStringList sessionLog;
  QString hostLogTail;
  // The session's password, token, cookie and keys: never in the report.
  QStringList secrets;
};

class LogReport {
 public:
  static QString build(const LogReportInput& input);
};
