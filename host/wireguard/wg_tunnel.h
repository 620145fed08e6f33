// The host's WireGuard tunnel: the adapter "DravikVPN" with one peer, its address, routes and
// DNS. Every operation is safe to call from any thread; while connected, one thread of its own
// watches for the adapter's end.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/routing/route_entry.h"
#include "host/tunnel_interfaces.h"
#include "host/route_guard/route_guard.h"
#include "host/routing/route_book.h"
#include "host/wireguard/wg_keys.h"
#include "platform/sys_error.h"

namespace platform::wireguard {
class Driver;
class Adapter;
}  // namespace platform::wireguard
namespace platform::net {
class Routes;
class Links;
class Addresses;
class IcmpEcho;
}  // namespace platform::net
namespace platform::dns {
class SystemDns;
}  // namespace platform::dns

class WgTunnel : public WgTunnelControl {
 public:
  // What the tunnel changes on the system; the default constructor uses the real one.
  struct Deps {
    platform::wireguard::Driver* driver = nullptr;
    platform::net::Routes* routes = nullptr;
    platform::net::Links* links = nullptr;
    platform::net::Addresses* addresses = nullptr;
    platform::dns::SystemDns* dns = nullptr;
    platform::net::IcmpEcho* icmp = nullptr;
    RouteGuard* guard = nullptr;
    // Told of the peer's host route as it is added and removed (GatewayRouteRecord on the real
    // system), so a killed run's can be repaired.
    std::function<void(const RouteEntry& entry, uint32_t metric, bool added)> gatewayRoute;
    // Host name to dotted IPv4 (getaddrinfo on the real system).
    std::function<bool(const std::string& host, std::string* ipv4)> resolve;
    // Keeps the real system's parts alive.
    std::shared_ptr<void> owned;

    static Deps Linux();
  };

  WgTunnel();
  explicit WgTunnel(Deps deps);
  ~WgTunnel() override;
  WgTunnel(const WgTunnel&) = delete;
  WgTunnel& operator=(const WgTunnel&) = delete;

  bool Connect(const WgConfig& config, std::string* err) override;
  bool Disconnect(std::string* err = nullptr) override;
  TunnelStatus Status() override;
  std::string LastError() override;
  // "udp" while connected.
  Transport DataTransport() override;
  bool Stats(uint64_t* rx, uint64_t* tx) override;
  bool Stats(uint64_t* rx, uint64_t* tx, std::string* err);
  bool ApplyNetworkConfig(const std::vector<std::string>& dnsServers,
                          const std::vector<std::string>& routes, int mtu, bool splitRouting,
                          std::string* err) override;
  bool ApplyDefaultRoute(std::string* err) override;
  bool PingGateway(const std::string& gatewayIp, std::string* err) override;
  bool GenerateKeyPair(std::string* privateKey, std::string* publicKey,
                       std::string* err) override;
  void RemoveAllRoutes();

  static constexpr const char* kAdapterName = "DravikVPN";
  // The last error once the adapter's process has ended by itself.
  static constexpr const char* kAdapterEndedText =
      "WireGuard 隧道已断开：wireguard-go 进程已退出";

 private:
  void SetError(const std::string& message, std::string* err);
  void SetLastErrorText(const std::string& message);
  void SetStatus(TunnelStatus status);

  // The watch for the adapter's end (wg_tunnel_watch.cpp): started by a connect that succeeds,
  // stopped by the next connect and by a disconnect.
  void StartWatch();
  void StopWatch();
  void WatchLoop();

  // Adapter and configuration (op_mutex_ held).
  bool LoadWireGuard(std::string* err);
  bool EnsureAdapter(std::string* err);
  void CloseAdapter();
  bool PushConfiguration(const std::vector<std::string>& allowed_ips, std::string* err);
  bool AdapterUp();
  // Routes off, adapter down and closed: what a disconnect and a failed connect both do.
  void TeardownLocked();
  // Keys wiped, the connection's lists and endpoint emptied.
  void ForgetConnectionLocked();

  // Address, routes and DNS (op_mutex_ held).
  bool ConfigureInterface(const std::string& cidr, int mtu, std::string* err);
  bool ApplyOsRoutes(const std::vector<std::string>& routes, bool include_default,
                     std::string* err);
  bool AddTunRoute(const std::string& route, bool include_default, std::string* err);
  void AddHostRouteForEndpoint();
  void RemoveAllRoutesLocked();
  bool ApplyDefaultRouteLocked(std::string* err);
  bool ApplyDnsGlobal(const std::vector<std::string>& dns_servers, std::string* err);

  Deps deps_;

  bool loaded_ = false;
  std::unique_ptr<platform::wireguard::Adapter> adapter_;
  uint64_t luid_ = 0;
  bool up_ = false;
  TunnelStatus status_ = TunnelStatus::kDisconnected;
  std::string last_error_;
  WgKey private_key_{};
  WgKey peer_public_key_{};
  bool keys_set_ = false;
  std::string endpoint_;
  uint32_t port_ = 0;
  std::string address_cidr_;
  int mtu_ = 1380;
  std::vector<std::string> routes_;
  std::vector<std::string> dns_servers_;
  RouteBook route_book_;
  std::mutex op_mutex_;
  std::mutex state_mutex_;

  std::mutex watch_mutex_;
  std::condition_variable watch_wake_;
  bool watch_stop_ = false;
  std::thread watch_thread_;
};
