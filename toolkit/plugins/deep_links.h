// Links of the app's own scheme ("larkspan", registered by packaging/tobrelquin.desktop): the one
// the process was started with, and any handed to the running process later.
#pragma once

#include <QUrl>
#include <functional>
#include <optional>

#include "toolkit/plugin_registry.h"

namespace toolkit {

class DeepLinks : public Plugin {
 public:
  static constexpr char kName[] = "deep_links";
  static constexpr char kScheme[] = "larkspan";

  using Listener = std::function<void(const QUrl&)>;

  virtual std::optional<QUrl> InitialLink() const = 0;
  // Later links, on the platform thread. Returns an id for removal.
  virtual int Subscribe(Listener listener) = 0;
  virtual void Unsubscribe(int id) = 0;
};

}  // namespace toolkit
