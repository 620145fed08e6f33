// The signed-in session: who signs in where, what the sign-in gave (token, session id, the
// base it won, the service information and user configuration), the network configuration and
// the chosen node. A value: a sign-in holds a copy and puts it back when it fails. Its number
// says which session is current; a flow that awaits compares it afterwards and drops what
// belongs to an earlier one.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "app/core/models/auth_models.h"
#include "app/core/models/vpn_models.h"

class Session {
 public:
  const QString& portalUrl() const { return _portalUrl; }
  const QString& username() const { return _username; }
  const QString& password() const { return _password; }
  const QString& accessToken() const { return _accessToken; }
  const QString& sessionId() const { return _sessionId; }
  // The API base the session signed in on: its token goes there and nowhere else.
  const QString& apiBase() const { return _apiBase; }
  // The base the session's token goes to, none before a sign-in bound one.
  std::optional<QString> tokenBase() const {
    if (_apiBase.isEmpty()) return std::nullopt;
    return _apiBase;
  }
  const std::optional<ZuInfo>& zuInfo() const { return _zuInfo; }
  const std::optional<UserConfig>& userConfig() const { return _userConfig; }
  const std::optional<NetworkConfig>& networkConfig() const { return _networkConfig; }
  const std::optional<ZuNode>& selectedNode() const { return _selectedNode; }
  const std::optional<qint64>& autoSelectedNodeId() const { return _autoSelectedNodeId; }
  int number() const { return _number; }

  // The service and user a sign-in is for; the screens show them while it runs.
  void setAccount(QString portalUrl, QString username);
  void setPassword(QString password);
  // What a sign-in on apiBase answered.
  void takeOver(const LoginSession& session, QString apiBase);
  // Fresh service information from domain, which becomes the portal address.
  void refreshZuInfo(ZuInfo info, QString domain);
  void setNetworkConfig(std::optional<NetworkConfig> config);
  // The network configuration's route table for service information that names none.
  void adoptRouteTableUrl(const QString& url);
  // The downloaded routes, into a network configuration made for them if there is none.
  void setRoutes(QStringList routes);
  void selectNode(std::optional<ZuNode> node);
  // The node picked for the user, until the user picks another.
  void autoSelectNode(const ZuNode& node);
  // No node chosen and no network configuration: a new session fetches its own.
  void clearNodeChoice();

  // Every value back to empty; the number stays.
  void clear();
  // The values of a held copy; the number stays, so flows of the session in between still end.
  void putBack(const Session& held);
  // Another session is current from now on.
  void next() { ++_number; }

 private:
  friend struct AppControllerTestAccess;

  QString _portalUrl;
  QString _username;
  QString _password;
  QString _accessToken;
  QString _sessionId;
  QString _apiBase;
  std::optional<ZuInfo> _zuInfo;
  std::optional<UserConfig> _userConfig;
  std::optional<NetworkConfig> _networkConfig;
  std::optional<ZuNode> _selectedNode;
  std::optional<qint64> _autoSelectedNodeId;
  int _number = 0;
};
