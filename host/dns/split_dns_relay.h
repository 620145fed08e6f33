// The SSL tunnel's local DNS relay for split routing. It listens on UDP 127.0.0.1:53, or on
// kRelayOwnAddress when another program (a local resolver) holds that port, asks the domestic
// resolver through the physical uplink and the tunnel's DNS servers through the tunnel, and
// answers each query with the side that fits the routing (split_dns_rules.h). While it runs
// the system's resolution is redirected to the address it listens on (split_dns_os.cpp).
//
// Held through a shared_ptr: every thread it starts holds a share, so its state lives until
// the last of them ends. The owner calls Stop before it drops its handle.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/clock/monotonic.h"
#include "host/dns/split_dns_rules.h"
#include "host/dns/split_dns_uplink.h"

namespace platform::dns {
class SystemDns;
}

// The relay's own loopback address, for when 127.0.0.1:53 is taken. Clear of the addresses
// local resolvers take (127.0.0.53 and .54 systemd-resolved, 127.0.1.1 the host's name,
// 127.0.2.1 dnscrypt-proxy); any 127/8 address is on lo without being configured.
inline constexpr const char* kRelayOwnAddress = "127.53.0.1";

class SplitDnsRelay : public std::enable_shared_from_this<SplitDnsRelay> {
 public:
  // Where the relay listens and asks, and what it works on; empty members take the real
  // system's, tests point them at their own.
  struct Deps {
    // Tried in order; the first whose port no other program holds is taken. Never shared:
    // a local resolver keeps its port and goes on answering whoever asks it.
    std::vector<std::string> listenAddresses = {"127.0.0.1", kRelayOwnAddress};
    uint16_t listenPort = 53;  // 0: any free port (tests)
    // Asked through the physical uplink.
    std::vector<std::string> domesticResolvers = {"223.5.5.5"};
    uint16_t upstreamPort = 53;
    // Queries worked at once; datagrams beyond it are dropped unanswered.
    int maxQueriesInFlight = 64;
    std::shared_ptr<platform::clock::Monotonic> clock;              // steady clock when empty
    platform::dns::SystemDns* systemDns = nullptr;                  // HostSystemDns() when empty
    std::function<bool(PhysicalUplink*, std::string*)> findUplink;  // FindPhysicalUplink
    std::function<void(const std::string&)> log;                    // DebugLog
  };

  SplitDnsRelay();
  explicit SplitDnsRelay(Deps deps);
  ~SplitDnsRelay();
  SplitDnsRelay(const SplitDnsRelay&) = delete;
  SplitDnsRelay& operator=(const SplitDnsRelay&) = delete;

  // Must be called on a relay held by a shared_ptr. A running relay restarts on a new socket.
  bool Start(const std::vector<std::string>& tunnelDns, const std::vector<std::string>& cidrs,
             const std::string& adapterName, const std::string& tunnelAddress,
             std::string* err = nullptr);
  void UpdateCidrs(const std::vector<std::string>& cidrs);
  // New tunnel DNS servers for the queries that follow (after the app applies a config).
  void UpdateTunnelDns(const std::vector<std::string>& servers);
  void Stop();
  // Stops the relay, giving the system's resolution straight to what `apply` sets (the full
  // tunnel's DNS) in place of the redirection, with no moment in which a lookup finds nobody:
  // queries already taken are still answered, until their drop deadline at most. False, with
  // nothing changed, when the relay is not running or apply fails.
  bool HandOver(const std::function<bool()>& apply);
  bool running() const { return running_; }

  // Removes a redirection left by an earlier run from `dns`; needs no relay.
  static void ClearOrphanDnsRedirect(platform::dns::SystemDns& dns);

  struct Counters {
    uint64_t accepted = 0, domestic = 0, tunnel = 0, drops = 0;
  };
  Counters counters() const;
  // The port the listener is bound to (useful with listenPort 0).
  uint16_t listen_port() const { return bound_port_; }
  // The address the listener is bound to, which the redirection names; empty before Start.
  std::string listen_address() const;

 private:
  struct Pending;
  using Bytes = std::vector<uint8_t>;

  // Lifecycle and listener (split_dns_relay.cpp).
  bool ResolvePhysicalBind(std::string* err);
  bool OpenListener(std::string* err);
  void CloseListener();
  void ThreadMain();
  void Log(const std::string& line) const;

  // Queries (split_dns_query.cpp).
  void HandleQuery(const uint8_t* data, size_t len, const sockaddr_in& from);
  void DomesticOnlyWorker(std::shared_ptr<Pending> p, Bytes query);
  void DomesticWorker(std::shared_ptr<Pending> p, Bytes query);
  void TunnelWorker(std::shared_ptr<Pending> p, Bytes query);
  void DecisionTimer(std::shared_ptr<Pending> p);
  bool QueryDomestic(Pending& p, const Bytes& query);
  bool QueryTunnel(Pending& p, const Bytes& query);
  int SendToServers(const std::vector<std::string>& servers, const Bytes& query, int fd,
                    std::vector<uint32_t>* asked, int* lastErrno);
  bool ReceiveReply(int fd, const Pending& p, const Bytes& query,
                    const std::vector<uint32_t>& asked, Bytes* reply);
  void Evaluate(Pending& p, bool final);
  void Reply(Pending& p, const Bytes& answer, bool fromDomestic);
  bool ClassifyDomestic(uint32_t address);

  // System DNS redirection (split_dns_os.cpp).
  struct InstallRun;
  void ScheduleBackgroundDnsRedirectInstall();
  void BackgroundDnsRedirectInstall(InstallRun run);
  bool InstallOsDnsWithRetries(const InstallRun& run, std::string* err);
  bool InstallOsDns(const InstallRun& run, std::string* err);
  void ClearOsDns(const InstallRun* supersededRun);
  bool ApplyInPlaceOfRedirect(const std::function<bool()>& apply);
  bool IsCurrent(const InstallRun& run) const;
  platform::dns::SystemDns& Dns() const;

  Deps deps_;

  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};

  mutable std::mutex sock_mutex_;
  int listener_ = -1;
  uint16_t bound_port_ = 0;
  std::string bound_address_;
  std::thread listener_thread_;

  mutable std::mutex config_mutex_;
  uint32_t tunnel_if_index_ = 0;
  std::vector<std::string> tunnel_dns_;
  std::vector<std::string> domestic_resolvers_;
  std::vector<Cidr> tunnel_cidrs_;
  std::string tunnel_address_;
  std::string physical_bind_;
  uint32_t physical_if_index_ = 0;

  std::mutex os_dns_mutex_;
  std::string adapter_name_;
  std::atomic<uint64_t> install_generation_{0};

  std::mutex cache_mutex_;
  struct Verdict {
    bool domestic = false;
    int64_t expiry = 0;
  };
  std::unordered_map<std::string, Verdict> verdicts_;

  std::shared_ptr<std::atomic<int>> in_flight_ = std::make_shared<std::atomic<int>>(0);
  std::atomic<uint64_t> accepted_{0}, domestic_replies_{0}, tunnel_replies_{0}, drops_{0};
};
