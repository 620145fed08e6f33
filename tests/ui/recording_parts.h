// Parts for a host window that touches nothing real: the recording tunnels, no repair, no
// relaunch.
#pragma once

#include <memory>
#include <string>

#include "host/ui/host_window.h"
#include "tests/unit/host/fake_tunnels.h"

inline HostWindowParts RecordingParts(const std::string& record) {
  HostWindowParts parts;
  parts.makeSslTunnel = [record] { return std::make_unique<RecordingSslTunnel>(record); };
  parts.makeWgTunnel = [record] { return std::make_unique<RecordingWgTunnel>(record); };
  parts.pluginHooks.isElevated = [] { return true; };
  parts.pluginHooks.relaunchElevated = [] { return false; };
  parts.pluginHooks.terminateSoon = [] {};
  parts.pluginHooks.startupRepair = [] {};
  return parts;
}
