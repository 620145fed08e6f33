// Self-test mode: with "--autotest" the host waits for a request file beside the executable and
// drives one tunnel end to end from it, writing its verdict to the debug log.
#pragma once

#include <string>
#include <vector>

class VpnPlugin;

// Armed only by an argument that is exactly "--autotest".
bool AutotestRequested(const std::vector<std::string>& args);

// The watcher thread's body; ends soon after the plugin's stop flag is set.
void AutotestWatcher(VpnPlugin& plugin);
// Runs one scenario from the claimed request file, on the watcher thread.
void RunAutotest(VpnPlugin& plugin, const std::string& claimedPath);
