#include "toolkit/qt/plugins/qt_url_launcher.h"

#include <QDesktopServices>

namespace toolkit {

QtUrlLauncher::QtUrlLauncher(Opener open) : open_(std::move(open)) {
  if (!open_) open_ = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

bool QtUrlLauncher::IsWebAddress(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  return scheme == "http" || scheme == "https";
}

bool QtUrlLauncher::Launch(const QUrl& url) {
  // The desktop would start whatever program claims any other scheme (file, custom handlers).
  if (!IsWebAddress(url)) return false;
  return open_(url);
}

}  // namespace toolkit
