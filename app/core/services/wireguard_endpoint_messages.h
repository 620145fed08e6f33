// The pure parts of the endpoint lookup: address literals, the DNS A query and its answer, the
// DNS-over-HTTPS request address and its JSON answer. Tested by table and fuzzed.
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <optional>

namespace wireguard_endpoint_messages {

// Strict IPv4 or IPv6 literal (inet_pton): no short forms such as "10.1" or "0x7f.1".
bool _isIpLiteral(const QString& text);
QByteArray _buildDnsQuery(const QString& host, quint16 id);
std::optional<QString> _parseDnsAResponse(const QByteArray& message, quint16 expectedId);
// The offset just after the name that starts at offset, or none.
std::optional<int> _skipDnsName(const QByteArray& message, int offset, int end);
// The request address for one DoH entry (its query, then name and type), or none for an entry
// that is not an address with a host.
std::optional<QUrl> _dohRequestUrl(const QString& entry, const QString& host);
// The data of the first A record whose data is an address, from a DoH JSON body; none for no
// such record and for a body that is not UTF-8 JSON or has a "type" that is not a number.
std::optional<QString> _parseDohJsonAnswer(const QByteArray& body);

}  // namespace wireguard_endpoint_messages
