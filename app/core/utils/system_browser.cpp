/*
 * Turns free text into an address and hands it to the launcher only when its scheme is http or
 * https.
 */
#include "app/core/utils/system_browser.h"

#include "toolkit/plugins/url_launcher.h"

bool launchExternalUrl(toolkit::UrlLauncher* launcher, const QUrl& url) {
  return launcher && launcher->Launch(url);
}

bool openInSystemBrowser(toolkit::UrlLauncher* launcher, const QString& text) {
  const QUrl url(text.trimmed(), QUrl::TolerantMode);
  // Text without a scheme, such as a bare word, is refused rather than completed.
  if (!url.isValid() || url.scheme().isEmpty()) return false;
  // QUrl keeps schemes in lower case, so "HTTPS" passes here.
  if (url.scheme() != "http" && url.scheme() != "https") return false;
  return launchExternalUrl(launcher, url);
}
