/*
 * Creates the process's SystemDns on the first call and returns that same object afterwards.
 */
#include "host/dns/split_dns_system.h"

#include <string>

#include "host/debug_log.h"
#include "platform/dns/resolv_conf_dns.h"

namespace {

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // For "/debug.log" the slash is at 0 and substr would be empty, so the root is returned.
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

platform::dns::SystemDns& HostSystemDns() {
  static platform::dns::ResolvConfDns real(FolderOf(DebugLogPath()), "/etc/resolv.conf",
                                           [](const std::string& line) { DebugLog(line); });
  return real;
}
