// A WireGuard node of a service: wireguard-go in a gateway namespace on udp 51820 of its
// addresses, with one client key allowed, the node at .1 and the client at .2 of a fresh /30
// inside the tunnel. The keys are made here; the client's go to the service's user
// configuration. Stopped, and its socket removed, by the destructor.
//
//   rig::WireGuardNode wg(gwns);
//   node["public_key"] = wg.server_pub();  // the service's node at link.addr_b:51820
//   {"privatekey": wg.client_priv(), "ipaddress": wg.client_address()}  // its user configuration
#pragma once

#include <memory>
#include <string>

#include "rig/rig.h"

namespace rig {

class WireGuardNode {
 public:
  static constexpr uint16_t kPort = 51820;

  // Throws RigError.
  explicit WireGuardNode(const Netns& ns);
  ~WireGuardNode();
  WireGuardNode(const WireGuardNode&) = delete;
  WireGuardNode& operator=(const WireGuardNode&) = delete;

  const std::string& server_pub() const { return server_pub_; }
  const std::string& client_priv() const { return client_priv_; }
  // "A.B.C.2/32", the client's address in the tunnel.
  std::string client_address() const { return inner_.second + "/32"; }
  // The node's own address in the tunnel.
  const std::string& node_address() const { return inner_.first; }
  // Seconds since the epoch of the client's last handshake; 0 when none.
  long LastHandshake() const;

 private:
  const Netns& ns_;
  TempDir dir_{"wgnode"};
  Subnet inner_;
  std::string name_, server_pub_, client_priv_;
  std::unique_ptr<Peer> peer_;
};

}  // namespace rig
