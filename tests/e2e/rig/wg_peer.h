// A wireguard-go peer in a namespace of its own, joined to a client namespace by veth, for
// the WireGuard tunnel's end-to-end tests. The peer runs under a name unique to this run and
// is configured with `wg set`; the client side is the test's own code inside the client
// namespace (with its private /var/run/wireguard).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/connect_records.h"
#include "rig/rig.h"

namespace wge2e {

inline std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

using rig::ReadFile;

// Inside the client body: a command's output in this namespace.
inline std::string Out(const std::vector<std::string>& argv) { return rig::Run(argv, rig::Millis(10000)).output; }
inline bool Ok(const std::vector<std::string>& argv) { return rig::Run(argv, rig::Millis(15000)).ok(); }

// The lines of a listing, sorted (the kernel orders routes its own way).
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!Trim(l).empty()) out.push_back(Trim(l));
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Both namespaces and the peer; Start throws rig::RigError, Stop is safe twice.
class WgPeerSide {
 public:
  WgPeerSide() = default;
  WgPeerSide(const WgPeerSide&) = delete;
  WgPeerSide& operator=(const WgPeerSide&) = delete;
  ~WgPeerSide() { Stop(); }

  void Start() {
    client_ = std::make_unique<rig::Netns>("wgc");
    server_ = std::make_unique<rig::Netns>("wgs");
    link_ = std::make_unique<rig::Veth>(*client_, *server_, "up0", "down0");
    client_->SetDefaultRoute(link_->addr_b);
    client_->WriteEtcFile("resolv.conf", kResolvConf);
    inner_ = rig::AllocateSubnet();   // .1 the peer inside the tunnel, .2 the client
    far_ = rig::AllocateSubnet();     // on the peer's lo: .1 answers, .2 answers with an error
    silent_ = rig::AllocateSubnet();  // routed into the tunnel, nobody there
    server_->AddLoAddress(far_.first + "/32");
    server_->AddLoAddress(far_.second + "/32");
    // The far network is reachable only through the tunnel, never over the veth.
    server_->ShOk("nft add table ip tbqwg && "
                  "nft add chain ip tbqwg in '{ type filter hook input priority 0; }' && "
                  "nft add rule ip tbqwg in iifname down0 ip daddr " + far_.network +
                  "/30 drop && nft add rule ip tbqwg in ip daddr " + far_.second +
                  " icmp type echo-request reject with icmp type host-unreachable");

    peer_name_ = "wgp" + std::to_string(getpid() % 1000000);
    server_priv_ = Trim(rig::ShOk("wg genkey"));
    server_pub_ = Trim(rig::ShOk("echo " + server_priv_ + " | wg pubkey"));
    key_file_ = rig::LogDir() + "/" + peer_name_ + ".key";
    {
      std::ofstream f(key_file_);
      f << server_priv_ << "\n";
    }
    std::filesystem::permissions(key_file_, std::filesystem::perms::owner_read |
                                                std::filesystem::perms::owner_write);
    peer_ = std::make_unique<rig::Peer>(*server_, std::vector<std::string>{"wireguard-go", "-f", peer_name_});
    if (!rig::WaitFile("/var/run/wireguard/" + peer_name_ + ".sock")) {
      throw rig::RigError("wireguard-go " + peer_name_ + " did not start: " + peer_->Log());
    }
  }

  void Stop() {
    if (peer_) peer_->Stop();
    peer_.reset();
    if (!key_file_.empty()) std::filesystem::remove(key_file_);
    key_file_.clear();
    link_.reset();
    server_.reset();
    client_.reset();
  }

  void AllowClient(const std::string& client_pub) {
    server_->ShOk("wg set " + peer_name_ + " listen-port 51820 private-key " + key_file_ +
                  " peer " + client_pub + " allowed-ips " + inner_.second + "/32 && ip addr add " +
                  inner_.first + "/30 dev " + peer_name_ + " && ip link set " + peer_name_ + " up");
  }

  // addr on the peer's lo, answered only when it does not come through the tunnel: an address
  // out on the internet that a split tunnel must leave to the machine's own route.
  void AddOutsideOnlyAddress(const std::string& addr) {
    server_->AddLoAddress(addr + "/32");
    server_->ShOk("nft add rule ip tbqwg in iifname " + peer_name_ + " ip daddr " + addr +
                  " drop");
  }

  WgConfig Config(const std::string& client_priv) {
    WgConfig c;
    c.server = link_->addr_b;
    c.port = 51820;
    c.serverPublicKey = server_pub_;
    c.clientPrivateKey = client_priv;
    c.clientIpAddress = inner_.second + "/32";
    c.dnsServers = {inner_.first};
    c.routes = {inner_.network + "/30", far_.network + "/30", silent_.network + "/30"};
    c.splitRouting = true;
    c.mtu = 1380;
    return c;
  }

  static constexpr const char* kResolvConf = "# the namespace's own\nnameserver 198.18.0.53\n";
  std::unique_ptr<rig::Netns> client_, server_;
  std::unique_ptr<rig::Veth> link_;
  std::unique_ptr<rig::Peer> peer_;
  rig::Subnet inner_, far_, silent_;
  std::string peer_name_, server_priv_, server_pub_, key_file_;
};

class WgPeerFixture : public ::testing::Test, public WgPeerSide {
 protected:
  void SetUp() override {
    if (!rig::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
    Start();
  }
  void TearDown() override { Stop(); }
};

}  // namespace wge2e
