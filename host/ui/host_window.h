// The host's one window: it runs the app in the engine's view, registers the platform plug-ins,
// owns the VpnPlugin, and is shown once the app has drawn its first frame.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/tunnel_interfaces.h"
#include "host/ui/native_window.h"
#include "host/vpn_plugin.h"
#include "toolkit/qt/app_project.h"

namespace toolkit {
class Engine;
}

class HostWindow : public NativeWindow {
 public:
  // How the window gets its tunnels and its plugin's dependencies; empty makers take the real
  // tunnels, tests put fakes here.
  struct Deps {
    std::function<std::unique_ptr<SslTunnelControl>()> makeSslTunnel;
    std::function<std::unique_ptr<WgTunnelControl>()> makeWgTunnel;
    VpnPlugin::Deps plugin;
    // What an elevated URL launcher starts as the invoking user; empty: /usr/bin/xdg-open.
    std::string urlOpener;
    // Why an elevated host's web content cannot run unprivileged (ConfineWebContent); while set,
    // no web view is made.
    std::string webContentRefusal;
  };

  HostWindow(toolkit::AppProject project, Deps deps);
  ~HostWindow() override;

  toolkit::Engine* engine() const { return engine_.get(); }
  VpnPlugin* plugin() const { return plugin_.get(); }

 protected:
  bool OnWindowMessage(QWidget* window, QEvent* event) override;
  bool OnCreate() override;
  void OnDestroy() override;

 private:
  // Plug-in first: its destructor disconnects the tunnels while the engine and channel still run.
  void TearDown();

  toolkit::AppProject project_;
  Deps deps_;
  std::unique_ptr<toolkit::Engine> engine_;
  std::unique_ptr<VpnPlugin> plugin_;
};
