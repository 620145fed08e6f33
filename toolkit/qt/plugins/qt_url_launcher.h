// The URL launcher on QDesktopServices, for web addresses only.
#pragma once

#include <functional>

#include "toolkit/plugins/url_launcher.h"

namespace toolkit {

class QtUrlLauncher final : public UrlLauncher {
 public:
  using Opener = std::function<bool(const QUrl&)>;
  // `open` hands an address to the desktop; QDesktopServices::openUrl unless a test watches.
  explicit QtUrlLauncher(Opener open = {});

  bool Launch(const QUrl& url) override;

  // http or https with a host: the only addresses Launch hands on.
  static bool IsWebAddress(const QUrl& url);

 private:
  Opener open_;
};

}  // namespace toolkit
