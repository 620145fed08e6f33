// What the plugin (and the self-test) need of each tunnel. SslTunnel and WgTunnel implement
// these; the plugin's tests drive fakes through the same seam.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/connect_records.h"

class SslTunnelControl {
 public:
  virtual ~SslTunnelControl() = default;
  virtual bool Connect(const SslConfig& config, std::string* err) = 0;
  virtual bool Disconnect(std::string* err = nullptr) = 0;
  // Callable from another thread while Connect runs; makes it fail soon.
  virtual void RequestCancel() = 0;
  virtual std::string Status() = 0;
  virtual std::string LastError() = 0;
  // "tcp", "udp" or empty.
  virtual std::string DataTransport() = 0;
  virtual bool Stats(uint64_t* rx, uint64_t* tx) = 0;
  virtual bool ApplyNetworkConfig(const std::vector<std::string>& dnsServers,
                                  const std::vector<std::string>& routes, int mtu,
                                  bool splitRouting, std::string* err) = 0;
  virtual bool ApplyDefaultRoute(std::string* err) = 0;
};

class WgTunnelControl {
 public:
  virtual ~WgTunnelControl() = default;
  virtual bool Connect(const WgConfig& config, std::string* err) = 0;
  virtual bool Disconnect(std::string* err = nullptr) = 0;
  virtual std::string Status() = 0;
  virtual std::string LastError() = 0;
  virtual bool Stats(uint64_t* rx, uint64_t* tx, std::string* err) = 0;
  virtual bool ApplyNetworkConfig(const std::vector<std::string>& dnsServers,
                                  const std::vector<std::string>& routes, int mtu,
                                  bool splitRouting, std::string* err) = 0;
  virtual bool ApplyDefaultRoute(std::string* err) = 0;
  virtual bool PingGateway(const std::string& gatewayIp, std::string* err) = 0;
  virtual bool GenerateKeyPair(std::string* privateKey, std::string* publicKey,
                               std::string* err) = 0;
};
