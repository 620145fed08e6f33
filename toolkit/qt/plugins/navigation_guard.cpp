/*
 * Reduces addresses to origin strings and compares those for equality, so Allow and Keeps agree on
 * letter case and default ports.
 */
#include "toolkit/qt/plugins/navigation_guard.h"

namespace toolkit {

QString NavigationGuard::Origin(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  if ((scheme != "http" && scheme != "https") || url.host().isEmpty()) return {};
  // An https address on host A without a port ends in "a:443", equal to one that spells out 443.
  const int port = url.port(scheme == "https" ? 443 : 80);
  return scheme + "://" + url.host().toLower() + ":" + QString::number(port);
}

void NavigationGuard::Allow(const QUrl& address) {
  const QString origin = Origin(address);
  if (!origin.isEmpty()) origins_.insert(origin);
}

bool NavigationGuard::Keeps(const QUrl& url) const {
  // The view's own blank page is no one's.
  if (url.scheme() == "about" && url.path() == "blank") return true;
  const QString origin = Origin(url);
  if (origin.isEmpty()) return false;
  return origins_.contains(origin) || (service_ && *service_ == origin);
}

}  // namespace toolkit
