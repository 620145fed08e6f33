/*
 * Picks the start link out of the arguments once, at construction, and passes later links to
 * subscribers in the order they subscribed. Both paths apply the same scheme test.
 */
#include "toolkit/qt/plugins/qt_deep_links.h"

namespace toolkit {
namespace {

bool IsOurLink(const QUrl& url) { return url.isValid() && url.scheme() == DeepLinks::kScheme; }

}  // namespace

QtDeepLinks::QtDeepLinks(const std::vector<std::string>& arguments)
    : initial_(FindLink(arguments)) {}

std::optional<QUrl> QtDeepLinks::FindLink(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    // QUrl lowers the scheme, so "LARKSPAN://" counts as well.
    const QUrl url(QString::fromStdString(argument), QUrl::StrictMode);
    if (IsOurLink(url)) return url;
  }
  return std::nullopt;
}

int QtDeepLinks::Subscribe(Listener listener) {
  const int id = nextId_++;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

void QtDeepLinks::Unsubscribe(int id) {
  std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

void QtDeepLinks::Deliver(const QUrl& link) {
  if (!IsOurLink(link)) return;
  // A copy, so a listener may subscribe or unsubscribe during delivery without invalidating the
  // loop; one removed midway still gets this link.
  const auto listeners = listeners_;
  for (const auto& [id, listener] : listeners) {
    if (listener) listener(link);
  }
}

}  // namespace toolkit
