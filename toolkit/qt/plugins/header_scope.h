// Where a web view's extra request headers (a bearer token) may go: only top-level loads over
// https to the origin of the page they were set for.
#pragma once

#include <QMap>
#include <QString>
#include <QUrl>
#include <optional>

namespace toolkit {

class HeaderScope {
 public:
  using Headers = QMap<QString, QString>;

  // Headers for the next load; an empty map removes them.
  void SetPending(const Headers& headers);
  // A page load starts: pending headers become bound to this address's origin. An http address
  // binds nothing.
  void BeginLoad(const QUrl& url);
  // The headers a request gets (empty for most).
  Headers For(const QUrl& request, bool mainFrame) const;

  static bool SameOrigin(const QUrl& a, const QUrl& b);

 private:
  std::optional<Headers> pending_;
  Headers bound_;
  QUrl origin_;
};

}  // namespace toolkit
