// The WireGuard driver on Linux: the userspace implementation wireguard-go, one process per
// adapter, configured over its socket /var/run/wireguard/NAME.sock. (This kernel has no
// WireGuard of its own; where one has, wireguard-go still works on a tun device.)
#pragma once

#include <string>

#include "platform/wireguard/driver.h"

namespace platform::wireguard {

struct WireguardGoOptions {
  std::string binary = "/usr/bin/wireguard-go";
  std::string socket_dir = "/var/run/wireguard";
  int start_timeout_ms = 5000;  // until the new adapter's socket answers
  int stop_timeout_ms = 3000;   // until a terminated process is gone, then it is killed
  int io_timeout_ms = 5000;     // per configuration request
};

class WireguardGoDriver : public Driver {
 public:
  explicit WireguardGoDriver(WireguardGoOptions options = {});
  bool Load(SysError* error) override;
  std::unique_ptr<Adapter> OpenAdapter(const std::string& name, SysError* error) override;
  std::unique_ptr<Adapter> CreateAdapter(const std::string& name, const std::string& tunnel_type,
                                         SysError* error) override;

 private:
  WireguardGoOptions options_;
};

// Exposed for tests that serve a socket of their own: one request, the whole answer.
SysError UapiExchange(const std::string& socket_path, const std::string& request, int timeout_ms,
                      std::string* answer);

}  // namespace platform::wireguard
