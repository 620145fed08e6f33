// Deps for a host window that touches nothing real: the recording tunnels, no repair, no
// relaunch.
#pragma once

#include <memory>
#include <string>

#include "host/ui/host_window.h"
#include "tests/unit/host/fake_tunnels.h"

inline HostWindow::Deps RecordingDeps(const std::string& record) {
  HostWindow::Deps deps;
  deps.makeSslTunnel = [record] { return std::make_unique<RecordingSslTunnel>(record); };
  deps.makeWgTunnel = [record] { return std::make_unique<RecordingWgTunnel>(record); };
  deps.plugin.isElevated = [] { return true; };
  deps.plugin.relaunchElevated = [] { return false; };
  deps.plugin.terminateSoon = [] {};
  deps.plugin.startupRepair = [] {};
  return deps;
}
