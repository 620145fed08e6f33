/*
 * Brings up a userspace WireGuard peer: the constructor makes the keys with the wg tool, starts
 * wireguard-go, waits for its control socket and only then configures it, because wg set talks
 * through that socket. The handshake time is asked from the same running process by name. The
 * destructor stops the process first and then removes the socket.
 */
#include "rig/wireguard_node.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>

namespace rig {

namespace {

std::atomic<int> g_nodes{0};

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

WireGuardNode::WireGuardNode(const Netns& ns) : ns_(ns), inner_(AllocateSubnet()) {
  // The socket folder is machine-wide: the name is unique to this process and node.
  name_ = "wgn" + std::to_string(getpid() % 100000) + "n" + std::to_string(g_nodes++);
  const std::string key = dir_.path() + "/server.key";
  // The umask acts inside this shell alone, so the key file is private from its creation and the
  // test's own umask stays unchanged.
  ShOk("umask 077 && wg genkey > " + key);
  server_pub_ = Trimmed(ShOk("wg pubkey < " + key));
  client_priv_ = Trimmed(ShOk("wg genkey"));
  const std::string client_pub = Trimmed(ShOk("echo " + client_priv_ + " | wg pubkey"));
  peer_ = std::make_unique<Peer>(ns, std::vector<std::string>{"wireguard-go", "-f", name_});
  if (!WaitFile("/var/run/wireguard/" + name_ + ".sock"))
    throw RigError("wireguard-go " + name_ + " did not start: " + peer_->Log());
  ns.ShOk("wg set " + name_ + " listen-port " + std::to_string(kPort) + " private-key " + key +
          " peer " + client_pub + " allowed-ips " + client_address() + " && ip addr add " +
          inner_.first + "/30 dev " + name_ + " && ip link set " + name_ + " up");
}

WireGuardNode::~WireGuardNode() {
  if (peer_) peer_->Stop();
  std::error_code ec;
  std::filesystem::remove("/var/run/wireguard/" + name_ + ".sock", ec);
}

long WireGuardNode::LastHandshake() const {
  std::istringstream in(ns_.Sh("wg show " + name_ + " latest-handshakes", 10s).output);
  std::string peer;
  long at = 0;
  in >> peer >> at;
  return at;
}

}  // namespace rig
