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

  // Strict IPv4 or IPv6 literal (inet_pton): no short forms such as "10.1" or "0x7f.1".
  static bool _isIpLiteral(const QString& text);
  static QByteArray _buildDnsQuery(const QString& host, quint16 id);
  static std::optional<QString> _parseDnsAResponse(const QByteArray& message, quint16 expectedId);
  // The offset just after the name that starts at offset, or none.
  static std::optional<int> _skipDnsName(const QByteArray& message, int offset, int end);
  // The request address for one DoH entry (its query, then name and type), or none for an entry
  // that is not an address with a host.
  static std::optional<QUrl> _dohRequestUrl(const QString& entry, const QString& host);
  // The data of the first A record whose data is an address, from a DoH JSON body; none for no
  // such record and for a body that is not UTF-8 JSON or has a "type" that is not a number.
  static std::optional<QString> _parseDohJsonAnswer(const QByteArray& body);

  static constexpr int kDohConnectMs = 3000;
  static constexpr int kDohOpenMs = 4000;
  static constexpr int kDohResponseMs = 4000;
  static constexpr int kUdpAnswerMs = 2000;
  static constexpr int kSystemMs = 3000;

 private:
  Deps _deps;
};
