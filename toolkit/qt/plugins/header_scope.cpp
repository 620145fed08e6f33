#include "toolkit/qt/plugins/header_scope.h"

namespace toolkit {

void HeaderScope::SetPending(const Headers& headers) { pending_ = headers; }

void HeaderScope::BeginLoad(const QUrl& url) {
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

bool HeaderScope::SameOrigin(const QUrl& a, const QUrl& b) {
  return a.scheme() == b.scheme() && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
         a.port(443) == b.port(443);
}

HeaderScope::Headers HeaderScope::For(const QUrl& request, bool mainFrame) const {
  if (bound_.isEmpty() || !mainFrame || request.scheme() != "https") return {};
  if (!SameOrigin(request, origin_)) return {};
  return bound_;
}

}  // namespace toolkit
