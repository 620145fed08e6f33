// The URL launcher for web addresses only: the desktop's opener for an ordinary process; for an
// elevated one, /usr/bin/xdg-open started as the user it runs for, never a browser as root.
#pragma once

#include <functional>
#include <string>

#include "toolkit/plugins/url_launcher.h"

namespace toolkit {

class QtUrlLauncher final : public UrlLauncher {
 public:
  using Opener = std::function<bool(const QUrl&)>;
  struct Deps {
    // Hands an address to the desktop; QDesktopServices::openUrl when empty.
    Opener open;
    // Whether this process runs as root: then `userOpener` is started as the invoking user.
    bool elevated = false;
    std::string userOpener = "/usr/bin/xdg-open";
  };

  explicit QtUrlLauncher(Deps deps);
  explicit QtUrlLauncher(Opener open = {}) : QtUrlLauncher(Deps{std::move(open)}) {}

  bool Launch(const QUrl& url) override;

  // http or https with a host: the only addresses Launch hands on.
  static bool IsWebAddress(const QUrl& url);

 private:
  bool LaunchAsInvokingUser(const QUrl& url);

  Deps deps_;
};

}  // namespace toolkit
