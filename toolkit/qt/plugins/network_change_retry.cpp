#include "toolkit/qt/plugins/network_change_retry.h"

namespace toolkit {

NetworkChangeRetry::Load NetworkChangeRetry::Asked(const QUrl& url) {
  askedAddress_ = url;
  acceptedAddress_.clear();
  waiting_ = true;
  loadsAgainLeft_ = kTimes;
  return ++askedLoad_;
}

void NetworkChangeRetry::Delivers(Load load) { deliveredLoad_ = load; }

void NetworkChangeRetry::Navigates(const QUrl& url, QWebEnginePage::NavigationType type) {
  // A redirect is not ours either: a page's script that navigates or reloads while the page
  // loads comes as one.
  if (type != QWebEnginePage::NavigationTypeTyped) {
    waiting_ = false;
  } else if (waiting_ && acceptedAddress_.isEmpty()) {
    // The engine reports the load's end at this address, not at the one it was given.
    acceptedAddress_ = url;
  }
}

NetworkChangeRetry::Finish NetworkChangeRetry::Finished(const QUrl& url, bool ok,
                                                        int errorCode) {
  // Posted before the view was asked for its newest load, maybe at the same address.
  if (deliveredLoad_ != askedLoad_) return {Finish::kEarlier};
  // What finishes elsewhere is not the load the view waits for, which may still come.
  if (!waiting_ || acceptedAddress_.isEmpty() || url != acceptedAddress_) return {};
  if (!ok && errorCode == kNetworkChanged && loadsAgainLeft_ > 0) {
    --loadsAgainLeft_;
    return {Finish::kLoadAgain, askedLoad_};
  }
  waiting_ = false;
  return {};
}

std::optional<QUrl> NetworkChangeRetry::Again(Load load) const {
  if (!waiting_ || load != askedLoad_) return std::nullopt;
  return askedAddress_;
}

}  // namespace toolkit
