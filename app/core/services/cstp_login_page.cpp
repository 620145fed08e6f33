/*
 * Reads a gateway's login pages and headers with regular expressions and builds the texts sent
 * back. One ordered list type serves as both cookie jar and form, so what was read in header or
 * page order is written out in that order. Set-Cookie values enter the jar and leave as one cookie
 * line; hidden inputs enter a form and leave as a percent-encoded body. Addresses found in a page
 * are resolved against the page's own address, and a script redirect is then sorted by scheme and
 * host. Between calls only a per-thread cache of compiled patterns is kept.
 */
#include "app/core/services/cstp_login_page.h"

#include <QHash>
#include <QRegularExpression>

void OrderedTextMap::set(const QString& name, const QString& value) {
  for (auto& entry : entries_) {
    if (entry.first == name) {
      entry.second = value;
      return;
    }
  }
  // Reached only when no entry has the name, so names stay unique and value() can stop at the
  // first match.
  entries_.append({name, value});
}

bool OrderedTextMap::contains(const QString& name) const { return value(name).has_value(); }

std::optional<QString> OrderedTextMap::value(const QString& name) const {
  for (const auto& entry : entries_) {
    if (entry.first == name) return entry.second;
  }
  return std::nullopt;
}

QStringList OrderedTextMap::names() const {
  QStringList out;
  for (const auto& entry : entries_) out.append(entry.first);
  return out;
}

namespace cstp_login_page {

namespace {

const QRegularExpression::PatternOptions kNoCase = QRegularExpression::CaseInsensitiveOption;

// The cache key is the pointer alone, so a pattern keeps the options of its first use on a thread:
// give each pattern one set of options. The reference holds until a later insert moves the table,
// so callers use it at once.
const QRegularExpression& re(const char* pattern, QRegularExpression::PatternOptions options) {
  // One compiled expression per pattern text; patterns are string literals.
  thread_local QHash<const char*, QRegularExpression> cache;
  auto it = cache.find(pattern);
  if (it == cache.end()) it = cache.insert(pattern, QRegularExpression(QString::fromUtf8(pattern), options));
  return *it;
}

// None means the pattern did not match; a match whose group is empty gives an empty text instead.
std::optional<QString> firstGroup(const QString& text, const char* pattern,
                                  QRegularExpression::PatternOptions options = kNoCase) {
  QRegularExpressionMatch m = re(pattern, options).match(text);
  if (!m.hasMatch()) return std::nullopt;
  return m.captured(1);
}

int defaultPort(const QString& scheme) {
  if (scheme == QLatin1String("https")) return 443;
  if (scheme == QLatin1String("http")) return 80;
  return -1;
}

// Tried in this order, whatever their order in the page. Group 1 must be the target in each, which
// is why the optional "window." does not capture. For the last one, content="0; url=/next" gives
// /next.
const char* const kJsRedirects[] = {
    R"re(document\.location\.replace\(\s*['"]([^'"]+)['"]\s*\))re",
    R"re(document\.location\.href\s*=\s*['"]([^'"]+)['"])re",
    R"re((?:window\.)?location\.replace\(\s*['"]([^'"]+)['"]\s*\))re",
    R"re((?:window\.)?location\.href\s*=\s*['"]([^'"]+)['"])re",
    R"re((?:window\.)?location\s*=\s*['"]([^'"]+)['"])re",
    R"re(http-equiv=["']?refresh["']?[^>]*content=["']?\d+\s*;\s*url=([^"'>\s]+))re",
};

}  // namespace

QString cookieLine(const CookieJar& jar) {
  QStringList texts;
  for (const auto& entry : jar.entries()) texts.append(entry.second);
  return texts.join(QStringLiteral("; "));
}

void collectSetCookies(const QList<QByteArray>& setCookieValues, CookieJar& jar) {
  for (const QByteArray& raw : setCookieValues) {
    // Header bytes pass through unchanged: Latin-1 maps each byte to one character and back.
    const QString value = QString::fromLatin1(raw);
    // Without a ";" indexOf gives -1, and left(-1) keeps the whole text. "webvpn=abc; path=/"
    // becomes "webvpn=abc", with the "=" at 6 and the name "webvpn".
    const QString pair = value.left(value.indexOf(QLatin1Char(';'))).trimmed();
    const qsizetype eq = pair.indexOf(QLatin1Char('='));
    // Drops a text with no "=" (-1) and one with an empty name (0).
    if (eq <= 0) continue;
    jar.set(pair.left(eq), pair);
  }
}

std::optional<QString> webvpnCookieJar(const CookieJar& jar) {
  // Only an empty value is a cleared session: a Base64 session id ends in "=" padding (ocserv's
  // always does), so a text ending in "=" is not refused as such.
  const std::optional<QString> text = jar.value(QStringLiteral("webvpn"));
  if (!text || *text == QLatin1String("webvpn=")) return std::nullopt;
  return cookieLine(jar);
}

// One pass over the input, so the "&" of an entity just written is not escaped again: a<b&c
// becomes a&lt;b&amp;c.
QString xmlEscape(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (QChar c : text) {
    switch (c.unicode()) {
      case '&': out += QLatin1String("&amp;"); break;
      case '<': out += QLatin1String("&lt;"); break;
      case '>': out += QLatin1String("&gt;"); break;
      case '"': out += QLatin1String("&quot;"); break;
      case '\'': out += QLatin1String("&apos;"); break;
      default: out += c;
    }
  }
  return out;
}

QString opaqueElement(const QString& body) {
  // The lazy match ends at the first closing tag, and the option lets the element span several
  // lines.
  QRegularExpressionMatch m =
      re(R"re(<opaque[^>]*>.*?</opaque>)re", QRegularExpression::DotMatchesEverythingOption)
          .match(body);
  if (m.hasMatch()) return m.captured(0);
  return QStringLiteral("<opaque is-for=\"sg\"></opaque>");
}

bool isComplete(const QString& body) { return body.contains(QLatin1String("type=\"complete\"")); }

std::optional<QString> completedSessionToken(const QString& body) {
  std::optional<QString> token =
      firstGroup(body, R"re(<session-token>([^<]+)</session-token>)re", QRegularExpression::NoPatternOption);
  if (!token) return std::nullopt;
  const QString trimmed = token->trimmed();
  // A token counts only in a reply marked complete, and one made of spaces alone counts as none.
  if (trimmed.isEmpty() || !isComplete(body)) return std::nullopt;
  return trimmed;
}

bool isXmlAuthRequest(const QString& page) {
  return page.contains(QLatin1String("config-auth")) && page.contains(QLatin1String("auth-request"));
}

QString csrfToken(const QString& page) {
  // The two attributes may come in either order, so there is a pattern for each. An empty result
  // stands for both a missing token and an empty one.
  if (auto t = firstGroup(page, R"re(name="csrf_token"\s+[^>]*value="([^"]*)")re")) return *t;
  if (auto t = firstGroup(page, R"re(value="([^"]*)"[^>]*name="csrf_token")re")) return *t;
  return {};
}

std::optional<QString> formAction(const QString& page) {
  // The pattern needs at least one character: an action of spaces trims to an empty text, while
  // action="" does not match and counts as no action.
  std::optional<QString> action = firstGroup(page, R"re(action="([^"]+)")re");
  if (!action) return std::nullopt;
  return action->trimmed();
}

QUrl formPostAddress(const QString& page, const QUrl& current, const QUrl& fallback, bool hasTg) {
  // A relative action replaces the last path segment: c.html on a page at /a/b.html posts to
  // /a/c.html.
  if (std::optional<QString> action = formAction(page))
    return action->isEmpty() ? fallback : current.resolved(QUrl(*action));
  if (current.path().contains(QLatin1String("+webvpn+"))) return current;
  if (!hasTg) return fallback;
  QString text = current.scheme() + QStringLiteral("://") + current.host();
  // QUrl reports -1 when the address names no port; then none is written.
  if (current.port() != -1) text += QLatin1Char(':') + QString::number(current.port());
  return QUrl(text + QStringLiteral("/+webvpn+/index.html"));
}

OrderedTextMap hiddenFields(const QString& page) {
  OrderedTextMap fields;
  QRegularExpressionMatchIterator it = re(R"re(<input\b[^>]*>)re", kNoCase).globalMatch(page);
  while (it.hasNext()) {
    const QString input = it.next().captured(0);
    // An input without a type is a text field in HTML, so it is skipped below like other visible
    // ones.
    const QString type = firstGroup(input, R"re(type="([^"]*)")re").value_or(QStringLiteral("text"));
    if (type.toLower() != QLatin1String("hidden")) continue;
    const QString name = firstGroup(input, R"re(name="([^"]*)")re").value_or(QString());
    if (name.isEmpty()) continue;
    fields.set(name, firstGroup(input, R"re(value="([^"]*)")re").value_or(QString()));
  }
  return fields;
}

std::optional<QUrl> parseJsRedirect(const QString& page, const QUrl& current) {
  for (const char* pattern : kJsRedirects) {
    std::optional<QString> target = firstGroup(page, pattern);
    if (!target) continue;
    const QString trimmed = target->trimmed();
    if (trimmed.isEmpty()) continue;
    const QUrl resolved = current.resolved(QUrl(trimmed));
    // An unusable address ends the search here, while a blank target above only moves on to the
    // next pattern.
    if (!resolved.isValid()) return std::nullopt;
    return resolved;
  }
  return std::nullopt;
}

// An https address without a port equals the same one with :443. Fragments are not compared, so a
// redirect that changes only the fragment counts as the same page.
bool sameUri(const QUrl& a, const QUrl& b) {
  return a.scheme() == b.scheme() && a.host().toLower() == b.host().toLower() &&
         a.port(defaultPort(a.scheme())) == b.port(defaultPort(b.scheme())) &&
         a.path(QUrl::FullyEncoded) == b.path(QUrl::FullyEncoded) &&
         a.query(QUrl::FullyEncoded) == b.query(QUrl::FullyEncoded);
}

bool isHttpsToHost(const QUrl& url) {
  return url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

ScriptHop scriptRedirectHop(const QUrl& current, const QUrl& target) {
  // Tested first, so a page that points at itself stops the fetch whatever its scheme.
  if (sameUri(target, current)) return ScriptHop::stop;
  if (!isHttpsToHost(target)) return ScriptHop::refuse;
  return target.host().toLower() == current.host().toLower() ? ScriptHop::follow
                                                             : ScriptHop::moveHost;
}

QByteArray percentEncode(const QString& text) {
  static const char kHex[] = "0123456789ABCDEF";
  const QByteArray bytes = text.toUtf8();
  QByteArray out;
  out.reserve(bytes.size() * 3);
  for (char ch : bytes) {
    // Plain char may be signed; a byte from 0x80 up would then be negative and c >> 4 would index
    // before the table. For example, é is the bytes C3 A9 and becomes %C3%A9.
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' ||
                      c == '\'' || c == '(' || c == ')';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

QByteArray formBody(const OrderedTextMap& form) {
  QByteArray body;
  for (const auto& [name, value] : form.entries()) {
    // Each pair writes at least its "=", so an empty body means the first pair. {a: "1 2", b: ""}
    // gives a=1%202&b=.
    if (!body.isEmpty()) body += '&';
    body += percentEncode(name) + '=' + percentEncode(value);
  }
  return body;
}

}  // namespace cstp_login_page
