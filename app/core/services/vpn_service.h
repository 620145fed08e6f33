// The app's view of the host's VPN operations, and the errors the host channel raises.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QCoro/QCoroTask>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "app/core/models/auth_models.h"
#include "app/core/models/vpn_models.h"
#include "app/core/models/vpn_status.h"

class AbortSignal;

// A host error reply (a code, a message and optional details), or a failure shaped like one.
class ChannelError : public std::exception {
 public:
  ChannelError(QString code, QString message, QString details = {});
  const QString& code() const { return _code; }
  const QString& message() const { return _message; }
  const QString& details() const { return _details; }
  // "code: message details", trimmed.
  QString text() const { return _text; }
  const char* what() const noexcept override { return _what.c_str(); }

 private:
  QString _code, _message, _details, _text;
  std::string _what;
};

// A host reply that could not be decoded.
class ChannelFormatError : public std::exception {
 public:
  explicit ChannelFormatError(QString message);
  const QString& message() const { return _message; }
  const char* what() const noexcept override { return _what.c_str(); }

 private:
  QString _message;
  std::string _what;
};

class VpnService : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~VpnService() override = default;

  // cancel: once it has fired, nothing more goes to the gateway's login or the host; the
  // connect then fails with CONNECT_FAILED "cancelled".
  virtual QCoro::Task<void> connect(ZuNode node, VpnProtocol protocol, QString username,
                                    QString password, QStringList routes, bool splitRouting,
                                    std::shared_ptr<AbortSignal> cancel = nullptr) = 0;
  virtual QCoro::Task<void> disconnect() = 0;
  virtual QCoro::Task<VpnStatus> getStatus() = 0;
  virtual QCoro::Task<std::optional<QString>> getLastError() = 0;
  virtual QCoro::Task<std::optional<QString>> getDataTransport() = 0;
  virtual QCoro::Task<QVariantMap> getTunnelStats() = 0;
  virtual QCoro::Task<void> applyNetworkConfig(NetworkConfig config, bool splitRouting) = 0;
  virtual QCoro::Task<void> applyDefaultRoute() = 0;
  virtual QCoro::Task<bool> isElevated() = 0;
  virtual void dispose() = 0;

 signals:
  // The status stream: each change of the host's status, never the same value twice in a row.
  void statusStream(VpnStatus status);
};
