// Deep links of the "larkspan" scheme. The desktop starts the host with the link as an argument
// (packaging/tobrelquin.desktop, Exec=tobrelquin %u); a second start never hands its link to the
// running instance, so later links come only through Deliver.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "toolkit/plugins/deep_links.h"

namespace toolkit {

class QtDeepLinks final : public DeepLinks {
 public:
  // The host's arguments after the program path.
  explicit QtDeepLinks(const std::vector<std::string>& arguments);

  std::optional<QUrl> InitialLink() const override { return initial_; }
  int Subscribe(Listener listener) override;
  void Unsubscribe(int id) override;

  // Hands a link to the subscribers; links of other schemes are dropped.
  void Deliver(const QUrl& link);

  // The first argument that is a link of our scheme.
  static std::optional<QUrl> FindLink(const std::vector<std::string>& arguments);

 private:
  std::optional<QUrl> initial_;
  std::vector<std::pair<int, Listener>> listeners_;
  int nextId_ = 1;
};

}  // namespace toolkit
