#include "toolkit/qt/plugins/network_change_retry.h"

namespace toolkit {

void NetworkChangeRetry::Asked(const QUrl& url) {
  address_ = url;
  ++load_;
  waiting_ = true;
  left_ = kTimes;
}

void NetworkChangeRetry::Navigates(QWebEnginePage::NavigationType type) {
  // A redirect is not ours either: a page's script that navigates or reloads while the page
  // loads comes as one.
  if (type != QWebEnginePage::NavigationTypeTyped) waiting_ = false;
}

std::optional<NetworkChangeRetry::Load> NetworkChangeRetry::Finished(const QUrl& url, bool ok,
                                                                     int errorCode) {
  // What finishes elsewhere is not the load the view waits for, which may still come.
  if (!waiting_ || !SameAddress(url, address_)) return std::nullopt;
  if (!ok && errorCode == kNetworkChanged && left_ > 0) {
    --left_;
    return load_;
  }
  waiting_ = false;
  return std::nullopt;
}

bool NetworkChangeRetry::SameAddress(const QUrl& a, const QUrl& b) {
  constexpr auto kForm = QUrl::StripTrailingSlash | QUrl::NormalizePathSegments;
  return a.adjusted(kForm) == b.adjusted(kForm);
}

}  // namespace toolkit
