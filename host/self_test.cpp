/*
 * Recognises the exact argument "--autotest" and runs a watcher that only sleeps in 100 ms steps
 * until the plugin's stop flag is set; RunAutotest does nothing here.
 */
#include "host/self_test.h"

#include <chrono>
#include <thread>

#include "host/debug_log.h"
#include "host/vpn_plugin.h"

bool AutotestRequested(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--autotest") return true;
  return false;
}

void AutotestWatcher(VpnPlugin& plugin) {
  DebugLog("Autotest watcher armed path=autotest_connect.json");
  while (!plugin.stop_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  DebugLog("Autotest watcher stopped");
}

void RunAutotest(VpnPlugin&, const std::string&) {}
