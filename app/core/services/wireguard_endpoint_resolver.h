// Turns a WireGuard node's endpoint host into an address before "connect": an address literal as
// it is, else DNS-over-HTTPS (JSON) against the node's resolvers, else plain DNS over UDP against
// the node's DNS servers, else the system resolver. Keeps no state and logs nothing.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

#include "app/core/utils/scheduler.h"

class WireGuardEndpointResolver {
 public:
  struct Deps {
    Scheduler* scheduler = &Scheduler::system();
    quint16 dnsPort = 53;  // where the node's DNS servers are asked
  };

  WireGuardEndpointResolver();
  explicit WireGuardEndpointResolver(Deps deps);

  // The resolved address trimmed, or the host text unchanged when nothing resolved it.
  QCoro::Task<QString> _resolveWireGuardServer(QString host, QStringList doh, QStringList dnsServers);
  // The chain; none when every step came back empty. Never fails.
  QCoro::Task<std::optional<QString>> _defaultWireGuardHostResolver(QString host, QStringList doh,
                                                                    QStringList dnsServers);
  QCoro::Task<std::optional<QString>> _resolveHostViaDoh(QString host, QStringList doh);
  QCoro::Task<std::optional<QString>> _resolveHostViaApiDns(QString host, QStringList dnsServers);
  QCoro::Task<std::optional<QString>> _queryARecordFromDnsServer(QString host, QString server);
  // The system resolver, IPv4 only, within 3 s.
  QCoro::Task<std::optional<QString>> _resolveHostViaSystem(QString host);

  static constexpr int kDohConnectMs = 3000;
  static constexpr int kDohOpenMs = 4000;
  static constexpr int kDohResponseMs = 4000;
  // The largest DoH answer read; a larger one counts as no answer from that resolver.
  static constexpr qint64 kMaxDohBytes = 64 * 1024;
  static constexpr int kUdpAnswerMs = 2000;
  static constexpr int kSystemMs = 3000;

 private:
  Deps _deps;
};
