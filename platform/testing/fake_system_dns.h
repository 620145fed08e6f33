// In-memory SystemDns for unit tests: keeps the state a real back end would change and the
// calls in order; install results can be scripted.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dns/system_dns.h"

namespace platform::dns {

// Each override logs its call before anything else, so a test sees failed calls too and can check
// the order. State and log share mu; the accessors return copies taken under it, for reading while
// another thread works.
class FakeSystemDns : public SystemDns {
 public:
  bool SetAdapterDns(const std::string& adapter, const std::vector<std::string>& servers,
                     std::string* err) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("set " + adapter);
    if (failSet) {
      if (err) *err = "fake set failure";
      return false;
    }
    adapterServers[adapter] = servers;
    return true;
  }
  bool ClearAdapterDns(const std::string& adapter, std::string*) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("clear " + adapter);
    adapterServers.erase(adapter);
    return true;
  }
  // A scripted result wins over the computed one and is used up. Without a script, installing
  // address A twice gives kRedirectInstalled, then kRedirectAlreadyPresent, and a different
  // address B after that gives kRedirectInstalled again.
  int InstallSplitRedirect(const std::string& relayAddress, std::string* err) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("install");
    int rc = kRedirectInstalled;
    if (!installResults.empty()) {
      rc = installResults.front();
      installResults.pop_front();
    } else if (redirected && redirectAddress == relayAddress) {
      rc = kRedirectAlreadyPresent;
    }
    // Any other result leaves the earlier redirect and its address as they were, so a failed
    // install does not undo a working one.
    if (rc == kRedirectInstalled || rc == kRedirectAlreadyPresent) {
      redirected = true;
      redirectAddress = relayAddress;
    } else if (err) {
      *err = "fake install failure";
    }
    return rc;
  }
  int ClearSplitRedirect(std::string*) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("clear-redirect");
    // The address stays, so only redirected tells whether a redirect is in force; without a
    // script, installing the same address again then counts as new.
    redirected = false;
    return 0;
  }
  void DisableSmartNameResolution() override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("smart-off");
  }
  void FlushCache() override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("flush");
  }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  bool Redirected() {
    std::lock_guard<std::mutex> lock(mu);
    return redirected;
  }
  std::string RedirectAddress() {
    std::lock_guard<std::mutex> lock(mu);
    return redirectAddress;
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::map<std::string, std::vector<std::string>> adapterServers;
  std::deque<int> installResults;  // next results of InstallSplitRedirect
  bool redirected = false;
  std::string redirectAddress;  // where the last install pointed resolution
  bool failSet = false;
};

}  // namespace platform::dns
