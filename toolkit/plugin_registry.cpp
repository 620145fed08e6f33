/*
 * Keeps plug-ins in registration order and finds them by a linear search on the name.
 */
#include "toolkit/plugin_registry.h"

namespace toolkit {

// A vector does not promise the order in which it destroys its elements, so they are popped from
// the back.
PluginRegistry::~PluginRegistry() {
  while (!plugins_.empty()) plugins_.pop_back();
}

bool PluginRegistry::Register(const std::string& name, std::unique_ptr<Plugin> plugin) {
  if (!plugin || Find(name)) return false;
  plugins_.emplace_back(name, std::move(plugin));
  return true;
}

Plugin* PluginRegistry::Find(const std::string& name) const {
  for (const auto& [n, p] : plugins_) {
    if (n == name) return p.get();
  }
  return nullptr;
}

std::vector<std::string> PluginRegistry::Names() const {
  std::vector<std::string> names;
  for (const auto& entry : plugins_) names.push_back(entry.first);
  return names;
}

}  // namespace toolkit
