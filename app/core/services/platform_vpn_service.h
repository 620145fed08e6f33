// The app's end of the host channel "com.kestrova/vpn": one call per host operation with its
// argument map and time limit, the protocol-specific preparation of a connect, the remembered
// data transport, the restored WireGuard key, and the 500 ms status poll whose changes go out on
// the status stream.
#pragma once

#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/services/host_channel.h"
#include "app/core/services/vpn_service.h"
#include "app/core/utils/scheduler.h"

namespace toolkit {
class BinaryMessenger;
}

class PlatformVpnService final : public VpnService {
  Q_OBJECT
 public:
  // The SSL gateway's web login: the session cookie, or none; it never fails. It runs in a
  // worker thread of its own and gets copies of its five inputs.
  using GatewayLogin = std::function<QCoro::Task<std::optional<QString>>(
      QString host, int port, QString path, QString username, QString password)>;
  // A WireGuard endpoint host to an address: (host, DNS-over-HTTPS list, DNS servers).
  using HostResolver = std::function<QCoro::Task<std::optional<QString>>(
      QString host, QStringList doh, QStringList dnsServers)>;
  // One key of the secure store; none when it is not there; throws when the store fails.
  using SecureRead = std::function<QCoro::Task<std::optional<QString>>(QString key)>;

  struct Deps {
    Scheduler* scheduler = &Scheduler::system();
    // Empty: the user's secure store (SecureStore::standard()).
    SecureRead readSecure;
    // Empty: the built-in gateway login (_cstpAuthenticate).
    GatewayLogin gatewayLogin;
    // Empty: the built-in resolver (_defaultWireGuardHostResolver).
    HostResolver hostResolver;
  };

  // Starts the key restore and the status poll at once. The messenger must outlive the service.
  explicit PlatformVpnService(toolkit::BinaryMessenger* messenger, QObject* parent = nullptr);
  PlatformVpnService(toolkit::BinaryMessenger* messenger, Deps deps, QObject* parent = nullptr);
  ~PlatformVpnService() override;

  QCoro::Task<void> connect(ZuNode node, VpnProtocol protocol, QString username,
                            QString password, QStringList routes, bool splitRouting,
                            std::shared_ptr<AbortSignal> cancel = nullptr) override;
  QCoro::Task<void> disconnect() override;
  QCoro::Task<VpnStatus> getStatus() override;
  QCoro::Task<std::optional<QString>> getLastError() override;
  QCoro::Task<std::optional<QString>> getDataTransport() override;
  QCoro::Task<QVariantMap> getTunnelStats() override;
  QCoro::Task<void> applyNetworkConfig(NetworkConfig config, bool splitRouting) override;
  QCoro::Task<void> applyDefaultRoute() override;
  QCoro::Task<bool> isElevated() override;
  // Stops the poll and closes the status stream; calls still waiting end without their reply.
  void dispose() override;

  // Appends one line to app_debug.log beside the executable; errors are ignored.
  static void _appendDebugFile(const QString& text);

 private:
  struct Endpoint {
    QString host;
    int port = 0;
    QString path;
  };

  static Endpoint _normalizeEndpoint(const QString& url, int port);
  static bool _isIpLiteral(const QString& text);
  static QCoro::Task<std::optional<QString>> _defaultWireGuardHostResolver(
      QString host, QStringList doh, QStringList dnsServers);
  static QCoro::Task<std::optional<QString>> _cstpAuthenticate(QString host, int port,
                                                               QString path, QString username,
                                                               QString password);

  QCoro::Task<QString> _resolveWireGuardServer(QString host, ZuNode node);
  QCoro::Task<void> _restorePrivateKey(SecureRead read);
  void _startStatusPolling();
  void _onPollTick();
  QCoro::Task<void> _pollStatus();
  void _publish(VpnStatus status);

  Scheduler& _scheduler;
  HostChannel _channel;
  GatewayLogin _gatewayLogin;
  HostResolver _hostResolver;

  std::unique_ptr<AppTimer> _pollTimer;
  std::optional<VpnStatus> _lastStatus;
  bool _pollInFlight = false;
  bool _streamClosed = false;
  std::optional<QString> _lastTransport;
  std::optional<QString> _privateKey;
};
