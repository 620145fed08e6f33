// Any page text and Set-Cookie lines: the gateway login's scans must never crash or hang, and
// whatever they resolve stays a valid address; a redirect followed is https to a host.
#include <QByteArray>
#include <QUrl>
#include <cstddef>
#include <cstdint>

#include "app/core/services/cstp_login_page.h"

using namespace cstp_login_page;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const QString page = QString::fromUtf8(bytes);
  const QUrl current("https://gw.example:8443/+CSCOE+/logon.html?tgroup=a");
  opaqueElement(page);
  completedSessionToken(page);
  isXmlAuthRequest(page);
  csrfToken(page);
  (void)formPostAddress(page, current, QUrl("https://gw.example:8443/+webvpn+/index.html"), true);
  OrderedTextMap hidden = hiddenFields(page);
  formBody(hidden);
  if (std::optional<QUrl> target = parseJsRedirect(page, current)) {
    if (!target->isValid()) __builtin_trap();
    const ScriptHop hop = scriptRedirectHop(current, *target);
    // Whatever is followed is https to a host.
    if ((hop == ScriptHop::follow || hop == ScriptHop::moveHost) &&
        (target->scheme() != QLatin1String("https") || target->host().isEmpty()))
      __builtin_trap();
  }
  CookieJar jar;
  collectSetCookies(bytes.split('\n'), jar);
  webvpnCookieJar(jar);
  xmlEscape(page);
  return 0;
}
