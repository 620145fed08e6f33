// The host's end of the method channel "com.kestrova/vpn". It owns both tunnels, records the
// connection state that the app polls, answers queries at once on the platform thread and hands
// connect, the cleanup after disconnect, the apply operations and the ping to worker threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/connect_records.h"
#include "host/tunnel_interfaces.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/encodable_value.h"
#include "toolkit/method_call.h"
#include "toolkit/method_channel.h"
#include "toolkit/method_result.h"

class VpnPlugin {
 public:
  // What a unit test must not let happen for real. Empty members take the production behaviour.
  struct Deps {
    std::function<bool()> isElevated;        // effective CAP_NET_ADMIN
    std::function<bool()> relaunchElevated;  // pkexec this executable with the relaunch arguments
    std::function<void()> terminateSoon;     // end the process 200 ms later, from a thread
    std::function<void()> startupRepair;     // StartupRepair().Run()
    // Teardown: how long one step may take before it is logged and skipped, and what ends the
    // process when a step was skipped (the stuck thread may still use the plugin; default _exit).
    std::chrono::milliseconds teardownStepLimit{15000};
    std::function<void()> teardownAbandoned;
  };

  static constexpr const char* kChannelName = "com.kestrova/vpn";
  using Reply = std::shared_ptr<toolkit::MethodResult>;

  // `messenger` may be null (no channel is opened; calls come through HandleMethod).
  VpnPlugin(toolkit::BinaryMessenger* messenger, std::unique_ptr<SslTunnelControl> ssl,
            std::unique_ptr<WgTunnelControl> wg);
  VpnPlugin(toolkit::BinaryMessenger* messenger, std::unique_ptr<SslTunnelControl> ssl,
            std::unique_ptr<WgTunnelControl> wg, Deps deps);
  ~VpnPlugin();
  VpnPlugin(const VpnPlugin&) = delete;
  VpnPlugin& operator=(const VpnPlugin&) = delete;

  // Platform thread, one call at a time. `result` is answered exactly once, here or by the
  // worker that takes it over.
  void HandleMethod(const toolkit::MethodCall& call, std::unique_ptr<toolkit::MethodResult> result);

  // The host's start-up calls these once, right after construction and in this order. Connects
  // and applies wait until the repair has ended, so a plugin whose repair was never started
  // connects nothing.
  void StartStartupRepair();
  // The self-test watcher; the destructor ends and joins it.
  void StartSelfTest();

  // The host window installs these; restartElevated hides the window and ends the message loop.
  void SetRestartHandlers(std::function<void()> hideWindow, std::function<void()> endLoop);

  // What the self-test drives. Connects and disconnects go through the plugin's worker slot
  // like the app's, so the plugin's state follows them; they return once the worker has
  // answered (or the plugin stops).
  struct ConnectJob {
    std::string protocol;
    SslConfig ssl;
    WgConfig wg;
  };
  bool SelfTestConnect(ConnectJob job, std::string* err);
  void SelfTestDisconnect();
  // Waits until the start-up repair has ended; false when `abort` turned true first.
  bool WaitForStartupRepair(const std::function<bool()>& abort);
  bool Stopping() const { return stop_.load(); }
  SslTunnelControl& Ssl() { return *ssl_; }
  WgTunnelControl& Wg() { return *wg_; }

 private:
  struct StartupGate;

  // What a connection made through the channel runs on.
  enum class Protocol { kNone, kSsl, kWireGuard };
  TunnelControl& TunnelOf(Protocol protocol);

  // Queries, answered at once; they change nothing.
  void RestartElevated(const Reply& reply);
  toolkit::EncodableValue GetStatus();
  toolkit::EncodableValue GetLastError();
  toolkit::EncodableValue GetDataTransport();
  toolkit::EncodableValue GetTunnelStats();
  void GenerateKeyPair(const Reply& reply);

  // Connect and disconnect on the worker slot.
  void ConnectAsync(const toolkit::EncodableMap& args, Reply reply);
  void ConnectWorker(ConnectJob job, Reply reply, uint64_t generation);
  void DisconnectAsync(Reply reply);
  // `lostText`: the tunnel ended by itself with this text, which stays the last error.
  void DisconnectCleanup(std::shared_ptr<std::thread> previous, uint64_t generation,
                         std::string lostText = {});
  // The tunnels' lost handlers. The SSL tunnel's loss is recorded for the app; the WireGuard
  // tunnel's is recorded and what it left (routes, DNS) given back on the worker slot.
  void SslTunnelLost(const std::string& text);
  void WireGuardTunnelLost(const std::string& text);
  // Claims the slot and starts the connect worker; false (reply answered) when busy.
  bool StartConnect(ConnectJob job, Reply reply);
  static void WipeSecrets(ConnectJob& job);
  bool IsCurrent(uint64_t generation) const;
  // Releases the busy flag when `generation` is still current; one step under worker_mutex_.
  void ReleaseBusyIfCurrent(uint64_t generation, bool clearCancel);

  // Apply and ping, detached, one thread per call.
  void ApplyNetworkConfigWorker(Reply reply, std::vector<std::string> dnsServers,
                                std::vector<std::string> routes, int mtu, bool splitRouting);
  void ApplyDefaultRouteWorker(Reply reply);
  // What both share: wait for the repair, take the apply lock, run `call` on the tunnel of the
  // recorded protocol, log, record a failure and reply once.
  void RunApply(const char* name, const char* errorCode, const Reply& reply,
                const std::function<bool(TunnelControl&, std::string*)>& call);
  void PingGatewayWorker(Reply reply, std::string gatewayIp);
  // Starts `body` on a detached thread that the destructor waits for. False when no thread
  // could be started (the caller still answers).
  bool StartDetached(std::function<void()> body);

  void RecordLastError(const std::string& text);
  // state_mutex_ held. Whether getStatus answers the SSL tunnel's status: for an SSL connection,
  // and for an SSL connect in progress once it is the SSL tunnel's to report.
  bool FollowsSslLocked() const;

  std::unique_ptr<toolkit::MethodChannel> channel_;
  std::unique_ptr<WgTunnelControl> wg_;
  std::unique_ptr<SslTunnelControl> ssl_;
  Deps deps_;

  std::mutex state_mutex_;
  std::string last_error_;
  Protocol protocol_ = Protocol::kNone;
  // Only disconnected, connecting or connected.
  TunnelStatus status_ = TunnelStatus::kDisconnected;
  Transport transport_ = Transport::kNone;
  // The tunnel a connect in progress is for, and whether it has reached SslTunnel::Connect.
  Protocol connecting_protocol_ = Protocol::kNone;
  bool ssl_connect_entered_ = false;

  std::mutex worker_mutex_;
  std::mutex apply_mutex_;
  std::thread self_test_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> busy_{false};
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> cancel_{false};
  std::thread worker_;

  std::mutex detached_mutex_;
  std::condition_variable detached_done_;
  int detached_running_ = 0;

  std::shared_ptr<StartupGate> startup_gate_;

  std::mutex restart_mutex_;
  std::function<void()> hide_window_;
  std::function<void()> end_loop_;
};
