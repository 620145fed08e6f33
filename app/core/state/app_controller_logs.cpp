// The controller's logs (logs.h): the log report from the session, and its upload.
#include <QPointer>

#include "app/core/api/api_exception.h"
#include "app/core/repositories/backend_repository.h"
#include "app/core/services/log_report.h"
#include "app/core/state/app_controller.h"
#include "app/core/utils/dev_log.h"

void AppController::_appendSessionLog(const QString& text) { _logs.appendSession(text); }

void AppController::_appendAppDebug(const QString& text) const { _logs.appendAppDebug(text); }

QString AppController::_readVpnDebugLogTail() const { return _logs.readVpnDebugLogTail(); }

// Runs without an await, so all its fields describe the same moment. Push messages and split
// routes go in as counts only, not as content.
QString AppController::_collectLogContent() const {
  LogReportInput in;
  in.now = _scheduler.now();
  in.username = _session.username();
  in.portalUrl = _session.portalUrl();
  in.status = status();
  in.selectedNode = _session.selectedNode();
  in.dataTransport = dataTransport();
  in.errorMessage = _errorMessage;
  in.pushMessageCount = pushMessages().size();
  in.splitRouteCount = _splitRoutes.routes().size();
  in.deviceInfo = _deviceInfo();
  in.sessionLog = _logs.sessionLog().lines();
  in.hostLogTail = _readVpnDebugLogTail();
  // What the session holds that must never leave in a report.
  const Session& session = _session;
  in.secrets = {session.password(), session.accessToken(), session.sessionId()};
  // Keys are gathered from each place a node can sit. The selected node is a copy of its own and
  // may no longer be in either list, so its key is added separately.
  const auto addNodeKeys = [&in](const QList<ZuNode>& nodes) {
    for (const ZuNode& n : nodes) in.secrets.push_back(n.clientPrivateKey);
  };
  if (session.selectedNode()) in.secrets.push_back(session.selectedNode()->clientPrivateKey);
  if (session.zuInfo()) addNodeKeys(session.zuInfo()->nodes);
  if (session.networkConfig()) addNodeKeys(session.networkConfig()->nodes);
  if (session.userConfig() && session.userConfig()->wireguard)
    in.secrets.push_back(session.userConfig()->wireguard->privatekey);
  return LogReport::build(in);
}

QCoro::Task<void> AppController::uploadLog(std::optional<QString> serviceAddress) {
  // One upload at a time, and none without a token; in both cases the call returns without a
  // notification.
  if (_logs.isUploadingLog() || _session.accessToken().isEmpty()) co_return;
  QPointer<AppController> self(this);
  _logs.uploadStarted();
  _notify();
  // Built before the await, so it describes the session at the time of the request even if another
  // replaces it during the upload.
  const QString report = _collectLogContent();
  // Only a missing address falls back to the portal; an empty string passed in is sent as it is.
  const QString address = serviceAddress.value_or(_session.portalUrl());
  std::optional<QString> failure;
  try {
    // To the signed-in session's own base, whatever the client is bound to meanwhile.
    co_await _repository.uploadLog(_session.accessToken(), address, report, _session.username(),
                                   _session.tokenBase());
  } catch (const ApiException& e) {
    // The text is only kept here, because the controller may be gone by now and _alive has to be
    // asked before anything is reported.
    failure = e.toString();
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  }
  if (!_alive(self)) co_return;
  if (failure) DevLog("AppController", QStringLiteral("uploadLog failed: ") + *failure);
  // Reached after success and failure alike. Without it isUploadingLog() would stay true and the
  // test at the top would turn away later uploads.
  _logs.uploadEnded(!failure);
  _notify();
}

void AppController::clearLog() {
  _logs.clear();
  _notify();
}
