// What the app's logs and its log report leave out: the query of every URL (it often carries a
// ticket or token), and passwords, tokens, cookies and keys.
#pragma once

#include <QString>
#include <QStringList>

namespace log_scrub {

// Every http:// or https:// address in text loses its query ("?..." up to the end of the address).
QString dropUrlQueries(const QString& text);

// Replaces with "***": each known secret that is at least 4 characters long (shorter ones would
// blank out ordinary words), the value after a sensitive name (password, token, cookie, secret,
// private key, authorization, webvpn...), a bearer token, and any 32-byte key in Base64.
QString redactSecrets(const QString& text, const QStringList& knownSecrets = {});

// Both of the above.
QString scrub(const QString& text, const QStringList& knownSecrets = {});

}  // namespace log_scrub
