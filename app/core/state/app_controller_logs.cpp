// The controller's logs: the session log, the app debug log, the log report and its upload.
#include <QPointer>

#include "app/core/api/api_exception.h"
#include "app/core/repositories/http_backend_repository.h"
#include "app/core/services/log_report.h"
#include "app/core/state/app_controller.h"
#include "app/core/utils/dev_log.h"
#include "app/core/utils/host_log_tail.h"

void AppController::_appendSessionLog(const QString& text) { sessionLog.append(text); }

void AppController::_appendAppDebug(const QString& text) const { _appDebugLog.append(text); }

QString AppController::_readVpnDebugLogTail() const { return host_log_tail::read(_vpnDebugLogPath()); }

QString AppController::_collectLogContent() const {
  LogReportInput in;
  in.now = _scheduler.now();
  in.username = username;
  in.portalUrl = portalUrl;
  in.status = status;
  in.selectedNode = selectedNode;
  in.dataTransport = dataTransport;
  in.errorMessage = errorMessage;
  in.pushMessageCount = pushMessages.size();
  in.splitRouteCount = splitRoutes.size();
  in.deviceInfo = _deviceInfo();
  in.sessionLog = sessionLog.lines();
  in.hostLogTail = _readVpnDebugLogTail();
  // What the session holds that must never leave in a report.
  in.secrets = {password, accessToken, sessionId};
  const auto addNodeKeys = [&in](const QList<ZuNode>& nodes) {
    for (const ZuNode& n : nodes) in.secrets.push_back(n.clientPrivateKey);
  };
  if (selectedNode) in.secrets.push_back(selectedNode->clientPrivateKey);
  if (zuInfo) addNodeKeys(zuInfo->nodes);
  if (networkConfig) addNodeKeys(networkConfig->nodes);
  if (userConfig && userConfig->wireguard) in.secrets.push_back(userConfig->wireguard->privatekey);
  return LogReport::build(in);
}

QCoro::Task<void> AppController::uploadLog(std::optional<QString> serviceAddress) {
  if (isUploadingLog || accessToken.isEmpty()) co_return;
  QPointer<AppController> self(this);
  isUploadingLog = true;
  logUploadResult.reset();
  _notify();
  const QString report = _collectLogContent();
  const QString address = serviceAddress.value_or(portalUrl);
  std::optional<QString> failure;
  try {
    // To the signed-in session's own base, whatever the client is bound to meanwhile.
    co_await repository.uploadLog(accessToken, address, report, username, _tokenBase());
  } catch (const ApiException& e) {
    failure = e.toString();
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (!_alive(self)) co_return;
  if (failure) DevLog("AppController", QStringLiteral("uploadLog failed: ") + *failure);
  logUploadResult = failure ? QStringLiteral("fail") : QStringLiteral("success");
  isUploadingLog = false;
  _notify();
}

void AppController::clearLog() {
  sessionLog.clear();
  logUploadResult.reset();
  _notify();
}
