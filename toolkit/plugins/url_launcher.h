// Opens web addresses in the program the desktop has for them (the default browser).
#pragma once

#include <QUrl>

#include "toolkit/plugin_registry.h"

namespace toolkit {

class UrlLauncher : public Plugin {
 public:
  static constexpr char kName[] = "url_launcher";

  // Only http and https addresses are handed on; anything else (file, mailto, custom schemes that
  // start local programs) is refused with false. True when the desktop took the address.
  virtual bool Launch(const QUrl& url) = 0;
};

}  // namespace toolkit
