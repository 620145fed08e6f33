// Where the top-level navigation of a web view in an elevated process may go: the origins of the
// addresses the view was asked to load and the signed-in service's API origin. Every other page
// is for the user's own browser, not for a renderer running as root.
#pragma once

#include <QSet>
#include <QString>
#include <QUrl>
#include <memory>

namespace toolkit {

class NavigationGuard {
 public:
  // The service's origin, shared by every view of one factory.
  explicit NavigationGuard(std::shared_ptr<const QString> serviceOrigin = nullptr)
      : service_(std::move(serviceOrigin)) {}

  // "scheme://host:port" of an http or https address with a host (the port always written);
  // empty for any other address.
  static QString Origin(const QUrl& url);

  void Allow(const QUrl& address);
  bool Keeps(const QUrl& url) const;

 private:
  std::shared_ptr<const QString> service_;
  QSet<QString> origins_;
};

}  // namespace toolkit
