// The platform plug-ins the host registers for the app. Each plug-in is an object the app reaches
// through its C++ interface, found by name.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace toolkit {

class Plugin {
 public:
  virtual ~Plugin() = default;
};

class PluginRegistry {
 public:
  PluginRegistry() = default;
  // Deletes the plug-ins in the reverse order of registration.
  ~PluginRegistry();
  PluginRegistry(const PluginRegistry&) = delete;
  PluginRegistry& operator=(const PluginRegistry&) = delete;

  // A second registration under the same name is refused (false) and the object deleted.
  bool Register(const std::string& name, std::unique_ptr<Plugin> plugin);

  Plugin* Find(const std::string& name) const;
  template <class T>
  T* Find(const std::string& name) const {
    return dynamic_cast<T*>(Find(name));
  }
  // Names in the order they were registered.
  std::vector<std::string> Names() const;

 private:
  std::vector<std::pair<std::string, std::unique_ptr<Plugin>>> plugins_;
};

}  // namespace toolkit
