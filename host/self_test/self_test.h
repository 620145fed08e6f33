// Self-test mode: with "--autotest" the host waits for "autotest_connect.json" beside the
// executable and drives one tunnel end to end from it, writing its verdict to the debug log.
#pragma once

#include <string>
#include <vector>

class VpnPlugin;

// Armed only by an argument that is exactly "--autotest", never by a substring of another.
bool AutotestRequested(const std::vector<std::string>& args);

// The watcher thread's body; ends soon after the plugin's stop flag is set.
void AutotestWatcher(VpnPlugin& plugin);
// Runs one scenario from the claimed request file, on the watcher thread.
void RunAutotest(VpnPlugin& plugin, const std::string& claimedPath);

// Folder of the running executable without a trailing '/'; empty when unknown.
std::string ExecutableDirectory();
// The file's bytes when it is a regular file (not a link) owned by root and not writable by
// others; else empty.
std::string ReadWholeFile(const std::string& path);

// Key readers: the key in double quotes, first occurrence anywhere in the text. Nothing is
// unescaped and no structure is checked, so text that is not JSON reads the same way.
std::string FindJsonString(const std::string& text, const std::string& key);
int FindJsonInt(const std::string& text, const std::string& key, int def);
bool FindJsonBool(const std::string& text, const std::string& key, bool def);
std::vector<std::string> FindJsonStringList(const std::string& text, const std::string& key);
