#include "toolkit/qt/plugins/header_scope.h"

namespace toolkit {

void HeaderScope::SetPending(const Headers& headers) { pending_ = headers; }

void HeaderScope::BeginLoad(const QUrl& url) {
  // A new load is a new request: the engine carries nothing over to it.
  carried_ = false;
  if (!pending_) return;
  bound_.clear();
  origin_.clear();
  // The token must not travel in the clear, so an http page gets nothing at all.
  if (!pending_->isEmpty() && url.scheme() == "https" && !url.host().isEmpty()) {
    bound_ = *pending_;
    origin_ = url;
  }
  pending_.reset();
}

void HeaderScope::BeginLoadAgain() { carried_ = false; }

bool HeaderScope::SameOrigin(const QUrl& a, const QUrl& b) {
  return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
         a.port(443) == b.port(443);
}

bool HeaderScope::InScope(const QUrl& request) const {
  return request.scheme() == "https" && !origin_.isEmpty() && SameOrigin(request, origin_);
}

HeaderScope::Decision HeaderScope::ForRequest(const QUrl& request, bool mainFrame) {
  if (!mainFrame) return {};
  Decision decision;
  if (InScope(request)) {
    decision.headers = bound_;
    carried_ = !bound_.isEmpty();
    return decision;
  }
  decision.reloadWithout = carried_;
  carried_ = false;
  return decision;
}

}  // namespace toolkit
