// One run of the connect flow: why it was stopped, if it was, and the session it started with.
// Private to the controller's connect files.
#pragma once

#include <memory>
#include <optional>

#include "app/core/state/app_controller.h"
#include "app/core/utils/with_limit.h"

struct AppController::ConnectRun {
  std::shared_ptr<AbortSignal> signal = std::make_shared<AbortSignal>();
  ConnectStop stop = ConnectStop::none;
  int session = 0;   // sessionNumber at the start
  int busyTake = 0;  // _busyTakes once this connect set isBusy
  bool askedHost = false;
  bool reachedConnected = false;
  // The session it started with, taken once: nothing later reads the controller's session.
  ZuNode node, connectNode;
  VpnProtocol protocol = VpnProtocol::ssl;
  QString token, username, password, cacheKey;
  std::optional<QString> apiBase;
  std::optional<UserConfig> userConfig;
  std::optional<ZuInfo> zuInfo;
  QList<ZuNode> nodes;
};
