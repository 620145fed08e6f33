// Tests put the controller into a state directly where no operation of the product leads
// there quickly (a page in the middle of a connect, a notice to show); the product itself
// writes the controller only through its operations.
#pragma once

#include "app/core/state/app_controller.h"

// Hands tests writable references to single fields of the controller and of the parts it is made
// of, such as the session, the connection and the notices. The same call therefore serves to read
// a field and to assign it. An assignment runs none of the controller's operations, so a test must
// set related fields itself and trigger whatever should react to them. The struct holds no state,
// and a reference is valid only while its controller lives.
struct AppControllerTestAccess {
  static QString& accessToken(AppController& c) { return c._session._accessToken; }
  static std::optional<QDateTime>& connectedAt(AppController& c) { return c._connection._connectedAt; }
  static std::optional<QString>& dataTransport(AppController& c) { return c._connection._dataTransport; }
  static std::optional<QString>& errorMessage(AppController& c) { return c._errorMessage; }
  static bool& isAutoLoggingIn(AppController& c) { return c._signIn._isAutoLoggingIn; }
  // Separate from isSwitching: setting one flag leaves the other as it was.
  static bool& isBusy(AppController& c) { return c._isBusy; }
  static bool& isSwitching(AppController& c) { return c._isSwitching; }
  static AppLocale& locale(AppController& c) { return c._locale; }
  static std::optional<QString>& logUploadResult(AppController& c) { return c._logs._logUploadResult; }
  static std::optional<NetworkConfig>& networkConfig(AppController& c) { return c._session._networkConfig; }
  static bool& noticeStateLoaded(AppController& c) { return c._notices._noticeStateLoaded; }
  // Assigning replaces the controller's own pointer; whoever copied the shared_ptr earlier keeps
  // the former service.
  static std::shared_ptr<OfficialApiService>& officialApi(AppController& c) { return c._officialApi; }
  static QList<OfficialNotice>& officialNotices(AppController& c) { return c._notices._officialNotices; }
  static QString& password(AppController& c) { return c._session._password; }
  // Holds a notice of its own, not a reference into officialNotices, so a test that needs both
  // sets both.
  static std::optional<OfficialNotice>& pendingForceNotice(AppController& c) { return c._notices._pendingForceNotice; }
  static QString& portalUrl(AppController& c) { return c._session._portalUrl; }
  static QList<PushMessage>& pushMessages(AppController& c) { return c._sessionWatch._pushMessages; }
  static OrderedTextSet& readNoticeIds(AppController& c) { return c._notices._readNoticeIds; }
  static double& routeDownloadProgress(AppController& c) { return c._connectFlow._routeDownloadProgress; }
  static std::optional<ZuNode>& selectedNode(AppController& c) { return c._session._selectedNode; }
  static QList<ServiceEntry>& services(AppController& c) { return c._savedServices._services; }
  // Not derived from services: adding or removing an entry there does not change this set.
  static OrderedTextSet& servicesMissingPassword(AppController& c) { return c._savedServices._servicesMissingPassword; }
  static QString& sessionApiBase(AppController& c) { return c._session._apiBase; }
  static QString& sessionId(AppController& c) { return c._session._sessionId; }
  static bool& showSessionPreemptDialog(AppController& c) { return c._sessionWatch._showSessionPreemptDialog; }
  // Changing the status leaves connectedAt untouched, so a connected state with a start time takes
  // two assignments.
  static VpnStatus& status(AppController& c) { return c._connection._status; }
  // A point in time, not a duration: a test sets it relative to now, or to std::nullopt to clear
  // it.
  static std::optional<QDateTime>& uiDisconnectGuardUntil(AppController& c) { return c._connection._uiDisconnectGuardUntil; }
  static std::optional<UserConfig>& userConfig(AppController& c) { return c._session._userConfig; }
  static QString& username(AppController& c) { return c._session._username; }
  static std::optional<VersionInfo>& versionInfo(AppController& c) { return c._notices._versionInfo; }
  static std::optional<ZuInfo>& zuInfo(AppController& c) { return c._session._zuInfo; }
};
