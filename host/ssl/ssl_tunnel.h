// The SSL VPN tunnel: a CSTP session with an AnyConnect-compatible gateway over TLS, the tun
// adapter "DravikSSL", the packet worker, an optional DTLS data channel, routes and DNS.
// The members are grouped by role; each group's operations live in their own file:
//   ssl_tunnel.cpp (state, connect, disconnect), ssl_tls.cpp (TCP and TLS), cstp_connect.cpp
//   (CONNECT exchange, on the pure cstp/ parsers), ssl_tun.cpp (adapter), ssl_worker.cpp (the
//   packet worker's thread; the worker itself is packet_worker.cpp), ssl_routes.cpp (on the
//   route book), ssl_tunnel_dns.cpp (DNS), dtls_upgrade.cpp (DTLS upgrade, on dtls/),
//   ssl_platform.cpp (the Linux seams).
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/connect_records.h"
#include "host/dns/split_dns_relay.h"
#include "host/route_guard/route_guard.h"
#include "host/routing/route_book.h"
#include "host/routing/route_entry.h"
#include "host/ssl/packet_worker.h"
#include "host/ssl/tls_socket_io.h"
#include "host/tunnel_interfaces.h"
#include "platform/clock/monotonic.h"
#include "platform/tun/tun.h"

class DtlsTransport;

namespace platform::net {
class Routes;
class Addresses;
}  // namespace platform::net
namespace platform::dns {
class SystemDns;
}  // namespace platform::dns

// "psk", "legacy" or "tcp-only" for the gateway's DTLS offer.
std::string ClassifyDtlsPath(int port, const std::string& cipherSuite, bool hasSessionId);

// Records handed to (and owned by) the DTLS upgrade threads.
class SslTunnel;
struct LegacyUpgradeArgs {
  SslTunnel* tunnel = nullptr;
  std::string host;
  int port = 0;
  std::vector<uint8_t> masterSecret;
  std::vector<uint8_t> sessionId;
  std::string cipherSuite;
  bool dtls12 = false;
};
struct PskUpgradeArgs {
  SslTunnel* tunnel = nullptr;
  std::string host;
  int port = 0;
  std::vector<uint8_t> appId;
  std::vector<uint8_t> psk;
};

class SslTunnel : public SslTunnelControl, private PacketWorker::Tunnel {
 public:
  // What the tunnel changes on the system, injectable so tests can run it against doubles.
  struct Deps {
    std::shared_ptr<platform::tun::Driver> tun;
    std::shared_ptr<platform::net::Routes> routes;
    std::shared_ptr<platform::net::Addresses> addresses;
    // The system's name resolution; nullptr means the host's (HostSystemDns). Unit tests that
    // reach ApplyDns put a platform::dns::FakeSystemDns here.
    platform::dns::SystemDns* dns = nullptr;
    // The split-DNS relays the tunnel starts; an empty systemDns means `dns` above. Tests point
    // the domestic resolver at their own.
    SplitDnsRelay::Deps splitDns;
    // Pause of the adapter teardown; tests shorten it.
    int cleanupSettleMs = 350;
    // Told of each host route to the gateway as it is added and removed, so a killed run's can
    // be repaired (GatewayRouteRecord on the real system; tests leave it empty).
    std::function<void(const RouteEntry& entry, uint32_t metric, bool added)> gatewayRoute;
    // The default-route guard; tests put a PhysicalDefault on doubles or a double here.
    RouteGuard* guard = &SystemRouteGuard();
    // The clock of the connect's limits, the packet worker and the DTLS channel; tests drive
    // a fake.
    platform::clock::Monotonic* clock = &platform::clock::SystemMonotonic();
    static Deps Linux();
  };

  SslTunnel();
  explicit SslTunnel(Deps deps);
  ~SslTunnel() override;
  SslTunnel(const SslTunnel&) = delete;
  SslTunnel& operator=(const SslTunnel&) = delete;

  bool Connect(const SslConfig& config, std::string* err) override;
  bool Disconnect(std::string* err = nullptr) override;
  void RequestCancel() override;
  TunnelStatus Status() override;
  std::string LastError() override;
  Transport DataTransport() override;
  bool Stats(uint64_t* rx, uint64_t* tx) override;
  bool ApplyNetworkConfig(const std::vector<std::string>& dnsServers,
                          const std::vector<std::string>& routes, int mtu, bool splitRouting,
                          std::string* err) override;
  bool ApplyDefaultRoute(std::string* err) override;

  static constexpr const char* kAdapterName = "DravikSSL";
  static constexpr const char* kTunnelType = "Dravik";

 private:
  friend struct SslTunnelTestAccess;

  // State and errors (ssl_tunnel.cpp).
  int64_t NowMs() const { return deps_.clock->NowMs(); }
  void SetError(std::string* err, const std::string& text);
  void SetStatus(TunnelStatus status);
  bool FailConnect(const std::string& step, std::string* err);
  // Teardown halves shared by a failed connect and a disconnect: the worker and DTLS first,
  // then DNS, routes, adapter, TLS and socket.
  void StopDataPlane();
  void ReleaseSystem();
  // Ends the connection as the gateway did: last error and status, running_ cleared; told to
  // the lost handler unless we are leaving anyway.
  void EndSession(const std::string& reason) override;

  // TCP and TLS (ssl_tls.cpp).
  bool TcpConnect(const std::string& host, int port, std::string* err);
  bool TlsHandshake(const std::string& host, std::string* err);
  // The finished handshake's connection, its socket under our own BIO (tls_mutex_ held).
  bool AdoptTlsLocked(SSL_CTX* ctx, SSL* ssl, int fd);
  TlsIo TlsReadSome(std::string* out, std::string* err) override;
  TlsIo TlsWrite(const void* data, size_t len, std::string* err) override;
  TlsIo TlsQueue(const void* data, size_t len, std::string* err) override;
  TlsIo TlsFlush(std::string* err) override;
  size_t TlsUnsent() override;
  // One record into the write buffer (tls_mutex_ held).
  TlsIo SealLocked(const void* data, size_t len, std::string* err);
  TlsIo FlushLocked(bool wait, std::string* err);
  void CloseTls();
  void CloseSocket();

  // CSTP CONNECT exchange (cstp_connect.cpp).
  bool SendCstpConnect(std::string* err);
  bool ReadCstpHeaders(std::string* err);

  // Adapter (ssl_tun.cpp).
  bool OpenTunDevice(std::string* err);
  bool SetupTun(std::string* err);
  void CleanupTun();

  // Packet worker (packet_worker.cpp) and the tunnel's side of it (ssl_worker.cpp).
  void WorkerThreadMain();
  void OnWorkerException(uint32_t code);
  void StopWorker();
  // Makes an idle worker look again (stop, a new DTLS channel).
  void WakeWorker();
  bool Running() override;
  bool Cancelling() override;
  bool TlsBuffered() override;
  std::shared_ptr<DtlsTransport> ActiveDtls() override;
  void LeaveDtls() override;
  void ScheduleDisconnect();
  // The scheduled teardown: runs only while no newer connect has begun.
  void DisconnectIfCurrent(uint64_t gen);
  void DisconnectLocked();  // op_mutex_ held

  // Routes (ssl_routes.cpp); the caller holds route_mutex_ where noted.
  bool ApplyOsRoutes(bool includeDefault, std::string* err);
  void EnsureEndpointRoute();
  void AddHostRouteForEndpoint();   // route_mutex_ held
  void RemoveAllRoutes();           // route_mutex_ held
  bool AddTunRoute(const std::string& route, bool includeDefault, std::string* err);  // held

  // DNS (ssl_tunnel_dns.cpp); all under route_mutex_.
  bool ApplyDns(std::string* err);
  bool ApplyDnsGlobal(std::string* err);
  // The tunnel's servers for the whole system; false when it has none or the change failed.
  bool SetGlobalDns();
  void ClearSplitDns();
  // Hands a new route list to a running relay; false when there is no running relay.
  bool UpdateRunningRelayCidrs();

  // DTLS upgrade (dtls_upgrade.cpp).
  void StartDtls();
  void DtlsLegacyUpgrade(LegacyUpgradeArgs args);
  void DtlsPskUpgrade(PskUpgradeArgs args);

  Deps deps_;

  // Status and errors.
  TunnelStatus status_ = TunnelStatus::kDisconnected;
  std::string last_error_;
  std::atomic<uint8_t> transport_{0};  // 0 none, 1 tcp, 2 udp

  // Control connection.
  int sock_ = -1;
  SSL_CTX* ssl_ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::unique_ptr<TlsSocketIo> tls_io_;  // ssl_'s BIO; under tls_mutex_
  std::string recv_clear_;

  // Adapter.
  bool tun_opened_ = false;
  platform::tun::Adapter* adapter_ = nullptr;
  platform::tun::Session* session_ = nullptr;
  uint64_t adapter_luid_ = 0;

  // Server and connect inputs.
  std::string host_;
  std::string server_ip_;
  uint32_t port_ = 443;
  std::string session_cookie_;

  // CSTP results.
  std::string client_address_;
  uint32_t prefix_len_ = 32;
  int32_t mtu_ = 1399;  // under route_mutex_

  // Routes and DNS, all under route_mutex_.
  bool split_routing_ = true;
  std::vector<std::string> dns_servers_;
  std::vector<std::string> routes_;
  RouteBook route_book_;

  // Data plane.
  std::atomic<bool> running_{false};
  std::atomic<bool> cancel_requested_{false};
  std::thread worker_thread_;
  int worker_wake_fd_ = -1;  // eventfd the idle worker polls
  std::atomic<uint64_t> rx_bytes_{0};
  std::atomic<uint64_t> tx_bytes_{0};
  int32_t dtls_port_ = 0;
  int32_t dtls_dpd_ = 0;  // the gateway's DPD periods on DTLS and TLS, seconds
  int32_t cstp_dpd_ = 0;
  std::string dtls_cipher_suite_;
  std::vector<uint8_t> dtls_app_id_;
  std::vector<uint8_t> dtls_session_id_;
  std::shared_ptr<DtlsTransport> dtls_;  // under state_mutex_
  std::atomic<bool> dtls_active_{false};
  std::thread dtls_thread_;
  std::array<uint8_t, 48> dtls_master_secret_{};
  bool dtls_master_secret_valid_ = false;
  std::string dtls_path_hint_ = "tcp-only";
  bool dtls_cipher_is_dtls12_ = false;

  // Locks (order: op_mutex_, route_mutex_, guard/relay locks, state_mutex_, debug log).
  std::mutex state_mutex_;
  std::recursive_mutex route_mutex_;
  std::mutex tls_mutex_;
  std::mutex op_mutex_;

  // Split DNS relay handle and when the orphan redirect was last cleared (on deps_.clock, 0
  // never), under route_mutex_.
  std::shared_ptr<SplitDnsRelay> split_dns_relay_;
  int64_t last_orphan_clear_ms_ = 0;

  // Detached disconnects scheduled by the worker; the destructor waits for them so the
  // tunnel outlives them. A generation keeps a late one from tearing down a newer connect.
  std::mutex detached_mutex_;
  std::condition_variable detached_cv_;
  int detached_running_ = 0;
  std::atomic<uint64_t> connect_gen_{0};
  uint64_t worker_gen_ = 0;  // connect_gen_ of the connect that started the worker
};
