// The system's name resolution as the tunnels change it: an adapter's DNS servers for a full
// tunnel, and the redirection of all resolution to the local split-DNS relay. One Linux back
// end (resolv_conf_dns.h) and an in-memory double (fake_system_dns.h).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform::dns {

// Results of InstallSplitRedirect; any other value is a failure.
inline constexpr int kRedirectInstalled = 0;
inline constexpr int kRedirectAlreadyPresent = 42;
inline constexpr int kRedirectFailed = 1;

using LogFn = std::function<void(const std::string&)>;

class SystemDns {
 public:
  virtual ~SystemDns() = default;

  // Resolution goes to `servers` (IPv4 literals; other entries are skipped) on behalf of
  // `adapter`. False with a reason when nothing usable is given or the change fails.
  virtual bool SetAdapterDns(const std::string& adapter, const std::vector<std::string>& servers,
                             std::string* err) = 0;
  // Gives back what SetAdapterDns did for `adapter`; nothing to do counts as success.
  virtual bool ClearAdapterDns(const std::string& adapter, std::string* err) = 0;

  // Points resolution at the relay listening on `relayAddress` (an IPv4 literal):
  // kRedirectInstalled, kRedirectAlreadyPresent (to that address), or a failure code with the
  // reason in `err`.
  virtual int InstallSplitRedirect(const std::string& relayAddress, std::string* err) = 0;
  // Removes the redirection, also one left by an earlier run; 0 when nothing of it remains.
  virtual int ClearSplitRedirect(std::string* err) = 0;

  // Smart multi-homed name resolution has no meaning here; kept so callers read as before.
  virtual void DisableSmartNameResolution() = 0;
  // Drops cached answers where a caching resolver runs.
  virtual void FlushCache() = 0;
  // What is changed, for log lines.
  virtual std::string Target() const { return "system DNS"; }
};

}  // namespace platform::dns
