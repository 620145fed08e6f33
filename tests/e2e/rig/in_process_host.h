// The host's side as its window builds it, in the calling process: the real VpnPlugin (SSL and
// WireGuard tunnels) on an in-process messenger whose runner is this thread's Qt event loop. Only
// what must not happen in a test is held back: a relaunch, the process's end, the start-up
// repair of the machine's leftovers. Build it inside the client namespace, after the
// QCoreApplication; the app's channel clients take &messenger.
//
// Header only: it needs Qt, which the rig library does not link; the app's tests and benchmarks
// do.
#pragma once

#include <QObject>
#include <memory>
#include <string>
#include <vector>

#include "host/ssl/ssl_tunnel.h"
#include "host/vpn_plugin.h"
#include "host/wireguard/wg_tunnel.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/qt/qt_task_runner.h"

namespace rig {

struct InProcessHost {
  InProcessHost() {
    VpnPlugin::Deps deps;
    deps.relaunchElevated = [] { return false; };
    deps.terminateSoon = [] {};
    deps.startupRepair = [] {};
    plugin = std::make_unique<VpnPlugin>(&messenger, std::make_unique<SslTunnel>(),
                                         std::make_unique<WgTunnel>(), deps);
    plugin->StartStartupRepair();
  }
  InProcessHost(const InProcessHost&) = delete;
  InProcessHost& operator=(const InProcessHost&) = delete;

  QObject platform_thread;
  toolkit::QtTaskRunner runner{&platform_thread};
  toolkit::InProcessMessenger messenger{&runner};
  std::unique_ptr<VpnPlugin> plugin;  // reset it to end the host before the messenger goes
};

}  // namespace rig
