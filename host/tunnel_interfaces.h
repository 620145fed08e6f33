// What the plugin (and the self-test) need of each tunnel: one interface for both, with the
// little that only one of them has on its own. SslTunnel and WgTunnel implement them; the
// plugin's tests drive fakes through the same seam.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/connect_records.h"

enum class TunnelStatus { kDisconnected, kConnecting, kConnected, kDisconnecting };
enum class Transport { kNone, kTcp, kUdp };

// The channel's words: "disconnected", "connecting", "connected", "disconnecting"; "tcp", "udp"
// and empty for none.
constexpr std::string_view StatusText(TunnelStatus status) {
  switch (status) {
    case TunnelStatus::kConnecting: return "connecting";
    case TunnelStatus::kConnected: return "connected";
    case TunnelStatus::kDisconnecting: return "disconnecting";
    case TunnelStatus::kDisconnected: break;
  }
  return "disconnected";
}
constexpr std::string_view TransportText(Transport transport) {
  switch (transport) {
    case Transport::kTcp: return "tcp";
    case Transport::kUdp: return "udp";
    case Transport::kNone: break;
  }
  return "";
}

class TunnelControl {
 public:
  // Told when a connection that was up ends by itself (the gateway ended the session, the
  // adapter's process went), with the text that is now the tunnel's last error; never for a
  // Disconnect. Runs on a thread of the tunnel's own.
  using LostHandler = std::function<void(const std::string& text)>;

  virtual ~TunnelControl() = default;
  // Once the handler is replaced or cleared, the one before it is no longer running and is
  // never called again.
  void SetLostHandler(LostHandler handler) {
    std::lock_guard<std::mutex> lock(lost_mutex_);
    lost_handler_ = std::move(handler);
  }

  virtual bool Disconnect(std::string* err = nullptr) = 0;
  virtual TunnelStatus Status() = 0;
  virtual std::string LastError() = 0;
  // What carries the data now; none while nothing is up.
  virtual Transport DataTransport() = 0;
  virtual bool Stats(uint64_t* rx, uint64_t* tx) = 0;
  virtual bool ApplyNetworkConfig(const std::vector<std::string>& dnsServers,
                                  const std::vector<std::string>& routes, int mtu,
                                  bool splitRouting, std::string* err) = 0;
  virtual bool ApplyDefaultRoute(std::string* err) = 0;

 protected:
  // Called with none of the tunnel's locks held.
  void ReportLost(const std::string& text) {
    std::lock_guard<std::mutex> lock(lost_mutex_);
    if (lost_handler_) lost_handler_(text);
  }

 private:
  std::mutex lost_mutex_;
  LostHandler lost_handler_;
};

class SslTunnelControl : public TunnelControl {
 public:
  virtual bool Connect(const SslConfig& config, std::string* err) = 0;
  // Callable from another thread while Connect runs; makes it fail soon.
  virtual void RequestCancel() = 0;
};

class WgTunnelControl : public TunnelControl {
 public:
  virtual bool Connect(const WgConfig& config, std::string* err) = 0;
  virtual bool PingGateway(const std::string& gatewayIp, std::string* err) = 0;
  virtual bool GenerateKeyPair(std::string* privateKey, std::string* publicKey,
                               std::string* err) = 0;
};
