// What the SSL gateway's web login reads out of pages and headers, and what it writes into its
// requests: pure functions over texts, so each can be tested by table and fuzzed.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

// An insertion-ordered map of texts: storing a name that is present replaces its value and keeps
// its first position. The cookie jar (name -> "name=value" as the gateway sent it) and the form.
class OrderedTextMap {
 public:
  void set(const QString& name, const QString& value);
  bool contains(const QString& name) const;
  std::optional<QString> value(const QString& name) const;
  QStringList names() const;
  const QList<QPair<QString, QString>>& entries() const { return entries_; }
  bool isEmpty() const { return entries_.isEmpty(); }

 private:
  QList<QPair<QString, QString>> entries_;
};

using CookieJar = OrderedTextMap;

namespace cstp_login_page {

// Every stored cookie text in jar order, joined by "; ".
QString cookieLine(const CookieJar& jar);
// Stores each Set-Cookie header value (in order) as name -> "name=value"; attributes dropped.
void collectSetCookies(const QList<QByteArray>& setCookieValues, CookieJar& jar);
// The jar's cookie line when it holds a "webvpn" cookie with a value.
std::optional<QString> webvpnCookieJar(const CookieJar& jar);

// The XML dialect.
QString xmlEscape(const QString& text);
// The first <opaque ...>...</opaque> element, whole; the empty sg element when there is none.
QString opaqueElement(const QString& body);
// The trimmed session token of a completed reply, or none.
std::optional<QString> completedSessionToken(const QString& body);
bool isComplete(const QString& body);

// The HTML dialect.
// True for a page that asks for the XML dialect instead.
bool isXmlAuthRequest(const QString& page);
QString csrfToken(const QString& page);
// The form's action, trimmed (possibly empty), or none when the page has no action.
std::optional<QString> formAction(const QString& page);
// Where the page's form posts from current: its action resolved against current (any host); a
// blank action, or no action on a page outside +webvpn+ without a "tg" cookie, the fallback.
QUrl formPostAddress(const QString& page, const QUrl& current, const QUrl& fallback, bool hasTg);
// Hidden inputs (name, value) in page order, later duplicates replacing in place.
OrderedTextMap hiddenFields(const QString& page);
// A script or meta-refresh redirect in the page, resolved against current.
std::optional<QUrl> parseJsRedirect(const QString& page, const QUrl& current);
// Scheme, host (ignoring case), port (defaults counted), path and query equal.
bool sameUri(const QUrl& a, const QUrl& b);
// The only requests the login sends: https to a named host.
bool isHttpsToHost(const QUrl& url);
// What the page fetch does with a script redirect from the page at current to target.
enum class ScriptHop {
  stop,      // the page itself: the fetch ends with it
  follow,    // https to the same host
  moveHost,  // https to another host: the login goes on there, without the cookies it has
  refuse,    // not https, or no host: the attempt ends
};
ScriptHop scriptRedirectHop(const QUrl& current, const QUrl& target);
// The form body: percent-encoded name=value pairs joined by "&".
QByteArray formBody(const OrderedTextMap& form);
// UTF-8 bytes, all but letters, digits and - _ . ! ~ * ' ( ) as %XX.
QByteArray percentEncode(const QString& text);

}  // namespace cstp_login_page
