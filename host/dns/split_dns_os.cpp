// Points the system's resolution at the relay while it runs, off the caller's thread.
//
// Installs and clears of any relay (and the orphan clear) may overlap; the newest request
// must stand. Every request takes a ticket from one process-wide counter, and every change to
// the system is made under one lock after checking that nothing newer has been asked for.
#include <mutex>
#include <system_error>
#include <thread>

#include "host/dns/split_dns_relay.h"
#include "host/dns/split_dns_system.h"
#include "host/debug_log.h"
#include "platform/dns/system_dns.h"

namespace {

struct Requests {
  std::mutex mu;
  uint64_t next = 0;
  uint64_t newest = 0;  // ticket of the newest request
};

Requests& Reqs() {
  static Requests r;
  return r;
}

uint64_t NewRequest() {
  Requests& r = Reqs();
  std::lock_guard<std::mutex> lock(r.mu);
  r.newest = ++r.next;
  return r.newest;
}

void ClearOnSystem(platform::dns::SystemDns& dns, const std::string& adapter,
                   const std::function<void(const std::string&)>& log) {
  std::string err;
  const int rc = dns.ClearSplitRedirect(&err);
  if (!adapter.empty()) dns.ClearAdapterDns(adapter, &err);
  dns.FlushCache();
  log("SplitDns OS DNS cleared rc=" + std::to_string(rc) + " target=" + dns.Target() +
      (err.empty() ? "" : " err=" + err));
}

}  // namespace

struct SplitDnsRelay::InstallRun {
  std::shared_ptr<SplitDnsRelay> relay;
  uint64_t generation = 0;
  uint64_t ticket = 0;
  std::string relayAddress;  // where the Start that scheduled the run listens
};

platform::dns::SystemDns& SplitDnsRelay::Dns() const {
  return deps_.systemDns ? *deps_.systemDns : HostSystemDns();
}

bool SplitDnsRelay::IsCurrent(const InstallRun& run) const {
  return !stop_ && install_generation_ == run.generation;
}

void SplitDnsRelay::ScheduleBackgroundDnsRedirectInstall() {
  InstallRun run;
  run.generation = ++install_generation_;
  run.ticket = NewRequest();
  run.relay = shared_from_this();
  run.relayAddress = listen_address();
  Log("SplitDns background DNS redirect install scheduled gen=" + std::to_string(run.generation));
  std::thread([run]() mutable { run.relay->BackgroundDnsRedirectInstall(std::move(run)); }).detach();
}

void SplitDnsRelay::BackgroundDnsRedirectInstall(InstallRun run) {
  Log("SplitDns background DNS redirect install begin gen=" + std::to_string(run.generation));
  if (!IsCurrent(run)) {
    Log("SplitDns background DNS redirect install aborted early");
    return;
  }
  std::string err;
  const bool ok = InstallOsDnsWithRetries(run, &err);
  if (!IsCurrent(run)) {
    Log("SplitDns background DNS redirect install superseded - clear");
    ClearOsDns(&run);
    return;
  }
  Log(std::string("SplitDns background DNS redirect install done ok=") + (ok ? "1" : "0") +
      (!ok && !err.empty() ? " err=" + err : ""));
}

bool SplitDnsRelay::InstallOsDnsWithRetries(const InstallRun& run, std::string* err) {
  std::string last;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    if (stop_) {
      if (err) *err = "cancelled";
      Log("SplitDns OS DNS install cancelled (stop)");
      return false;
    }
    Log("SplitDns OS DNS install attempt=" + std::to_string(attempt));
    last.clear();
    if (InstallOsDns(run, &last)) return true;
    Log("SplitDns OS DNS install attempt failed: " + (last.empty() ? "unknown" : last));
  }
  Log("SplitDns OS DNS install giving up - clearing half rules");
  ClearOsDns(&run);
  if (err) *err = last.empty() ? "DNS redirect install failed after retries" : last;
  return false;
}

bool SplitDnsRelay::InstallOsDns(const InstallRun& run, std::string* err) {
  platform::dns::SystemDns& dns = Dns();
  Requests& r = Reqs();
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.newest != run.ticket) {
    // A newer install or clear has been asked for; this one would undo it.
    if (err) *err = "superseded";
    return false;
  }
  std::string why;
  const int rc = dns.InstallSplitRedirect(run.relayAddress, &why);
  if (rc == platform::dns::kRedirectAlreadyPresent) {
    Log("SplitDns OS DNS already present (skip install) target=" + dns.Target());
    return true;
  }
  if (rc != platform::dns::kRedirectInstalled) {
    if (err) *err = "DNS redirect install rc=" + std::to_string(rc);
    Log("SplitDns OS DNS install FAILED rc=" + std::to_string(rc) + " target=" + dns.Target() +
        (why.empty() ? "" : " err=" + why));
    return false;
  }
  // The redirection covers the whole system here, so the adapter needs no DNS of its own.
  dns.DisableSmartNameResolution();
  dns.FlushCache();
  Log("SplitDns OS DNS installed (fast) rc=0 target=" + dns.Target() + " relay=" +
      run.relayAddress);
  return true;
}

void SplitDnsRelay::ClearOsDns(const InstallRun* supersededRun) {
  std::string adapter;
  {
    std::lock_guard<std::mutex> lock(os_dns_mutex_);
    adapter = adapter_name_;
  }
  Requests& r = Reqs();
  uint64_t ticket = 0;
  if (!supersededRun) ticket = NewRequest();
  std::lock_guard<std::mutex> lock(r.mu);
  // A run's own install happened while its ticket was the newest, so any newer request came
  // after it: a newer install stands, and a newer clear has removed (or will remove) what it
  // wrote. Clearing again would undo whatever was set since, such as the full tunnel's DNS.
  if (supersededRun && r.newest != supersededRun->ticket) {
    Log("SplitDns OS DNS clear skipped: a newer request stands");
    return;
  }
  if (!supersededRun && r.newest != ticket) {
    Log("SplitDns OS DNS clear skipped: a newer request stands");
    return;
  }
  ClearOnSystem(Dns(), adapter, [this](const std::string& l) { Log(l); });
}

// Under a ticket of its own, so an install still pending cannot put the redirection back.
bool SplitDnsRelay::ApplyInPlaceOfRedirect(const std::function<bool()>& apply) {
  ++install_generation_;
  const uint64_t ticket = NewRequest();
  Requests& r = Reqs();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.newest == ticket && apply();
}

void SplitDnsRelay::ClearOrphanDnsRedirect(platform::dns::SystemDns& dns) {
  DebugLog("SplitDns orphan DNS redirect clear begin (startup)");
  const uint64_t ticket = NewRequest();
  {
    Requests& r = Reqs();
    std::lock_guard<std::mutex> lock(r.mu);
    if (r.newest == ticket) {
      ClearOnSystem(dns, "DravikSSL", [](const std::string& l) { DebugLog(l); });
    }
  }
  DebugLog("SplitDns orphan DNS redirect clear done (startup)");
}
