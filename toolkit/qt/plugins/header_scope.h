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
  // The load begun last starts again: it carries the headers bound to it, and pending headers
  // wait for the next load.
  void BeginLoadAgain();
  struct Decision {
    Headers headers;  // to set on the request
    // A top-level request that leaves the origin right after one that carried the headers may
    // be that request's redirect, which the engine sends on with the headers it already has
    // (and will not let us change): it must not go out; the view loads its address afresh.
    bool reloadWithout = false;
    bool operator==(const Decision&) const = default;
  };
  // For each request, in the order the engine sees them.
  Decision ForRequest(const QUrl& request, bool mainFrame);

  static bool SameOrigin(const QUrl& a, const QUrl& b);

 private:
  bool InScope(const QUrl& request) const;

  std::optional<Headers> pending_;
  Headers bound_;
  QUrl origin_;
  bool carried_ = false;
};

}  // namespace toolkit
