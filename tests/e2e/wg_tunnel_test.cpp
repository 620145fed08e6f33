// WgTunnel against a wireguard-go peer in another namespace. The client side is our WgTunnel
// in-process inside the client namespace (its own /var/run/wireguard); the peer is
// wireguard-go configured with `wg set` under a name unique to this run.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/wireguard/physical_default.h"
#include "host/wireguard/wg_tunnel.h"
#include "rig/rig.h"

namespace {

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Inside the client body: a command's output in this namespace.
std::string Out(const std::vector<std::string>& argv) { return rig::Run(argv, rig::Millis(10000)).output; }
bool Ok(const std::vector<std::string>& argv) { return rig::Run(argv, rig::Millis(15000)).ok(); }

// The lines of a listing, sorted (the kernel orders routes its own way).
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!Trim(l).empty()) out.push_back(Trim(l));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class WgTunnelE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rig::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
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
    ASSERT_TRUE(rig::WaitFile("/var/run/wireguard/" + peer_name_ + ".sock"));
  }

  void TearDown() override {
    if (peer_) peer_->Stop();
    peer_.reset();
    if (!key_file_.empty()) std::filesystem::remove(key_file_);
    link_.reset();
    server_.reset();
    client_.reset();
  }

  void AllowClient(const std::string& client_pub) {
    server_->ShOk("wg set " + peer_name_ + " listen-port 51820 private-key " + key_file_ +
                  " peer " + client_pub + " allowed-ips " + inner_.second + "/32 && ip addr add " +
                  inner_.first + "/30 dev " + peer_name_ + " && ip link set " + peer_name_ + " up");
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

TEST_F(WgTunnelE2E, SplitAndFullTunnelAgainstAWireguardGoPeer) {
  // The client's key pair comes from the tunnel itself; `wg pubkey` must agree with it.
  std::string client_priv, client_pub, err;
  {
    WgTunnel keys{WgTunnelSystem{}};
    ASSERT_TRUE(keys.GenerateKeyPair(&client_priv, &client_pub, &err)) << err;
  }
  EXPECT_EQ(Trim(rig::ShOk("echo " + client_priv + " | wg pubkey")), client_pub);
  AllowClient(client_pub);
  const WgConfig config = Config(client_priv);
  const std::string far_live = far_.first, far_error = far_.second, silent = silent_.first;
  const std::string peer_inner = inner_.first, endpoint = link_->addr_b;
  const std::string snap = PhysicalDefault::SnapshotPath();
  std::filesystem::remove(snap);

  rig::InNetnsOptions opt;
  opt.limit = std::chrono::seconds(120);
  ASSERT_TRUE(rig::InNetns(*client_, [&] {
    const std::string routes_before = Out({"ip", "-4", "route", "show", "table", "main"});
    EXPECT_FALSE(Ok({"ping", "-c", "1", "-W", "1", far_live})) << "reachable without the tunnel";

    WgTunnel tunnel;
    std::string e;
    ASSERT_TRUE(tunnel.Connect(config, &e)) << e;
    EXPECT_EQ(tunnel.Status(), "connected");
    EXPECT_NE(Out({"ip", "link", "show", "DravikVPN"}).find("mtu 1380"), std::string::npos);

    // Split: exactly the given routes and the DNS server on the adapter, the peer outside.
    EXPECT_EQ(Lines(Out({"ip", "-4", "route", "show", "dev", "DravikVPN"})),
              Sorted({
                  config.routes[0] + " proto static scope link metric 5",
                  config.routes[1] + " proto static scope link metric 5",
                  config.routes[2] + " proto static scope link metric 5",
                  peer_inner + " proto static scope link metric 5",
              }));
    EXPECT_EQ(Lines(Out({"ip", "-4", "route", "show", endpoint + "/32"})),
              (std::vector<std::string>{endpoint + " dev up0 proto static scope link metric 1"}));

    // Through the tunnel to an address only the peer has; the counters grow.
    EXPECT_TRUE(Ok({"ping", "-c", "3", "-i", "0.2", "-W", "2", far_live}));
    uint64_t rx1 = 0, tx1 = 0, rx2 = 0, tx2 = 0;
    EXPECT_TRUE(tunnel.Stats(&rx1, &tx1, &e)) << e;
    EXPECT_GT(rx1, 0u);
    EXPECT_GT(tx1, 0u);
    EXPECT_TRUE(Ok({"ping", "-c", "3", "-i", "0.2", "-W", "2", far_live}));
    EXPECT_TRUE(tunnel.Stats(&rx2, &tx2, &e));
    EXPECT_GT(rx2, rx1);
    EXPECT_GT(tx2, tx1);

    // Only an echo reply counts.
    EXPECT_TRUE(tunnel.PingGateway(peer_inner, &e)) << e;
    EXPECT_FALSE(tunnel.PingGateway(silent, &e));
    EXPECT_EQ(e.rfind("ping timeout/failed [", 0), 0u) << e;
    EXPECT_FALSE(tunnel.PingGateway(far_error, &e));
    EXPECT_EQ(e.rfind("ping timeout/failed [", 0), 0u) << e;

    // The namespace's resolv.conf names the tunnel's DNS server.
    EXPECT_NE(ReadFile("/etc/resolv.conf").find("nameserver " + peer_inner), std::string::npos)
        << ReadFile("/etc/resolv.conf");

    // Full tunnel: the two halves on the adapter, the physical default kept and saved.
    ASSERT_TRUE(tunnel.ApplyDefaultRoute(&e)) << e;
    std::string table = Out({"ip", "-4", "route", "show", "table", "main"});
    EXPECT_NE(table.find("0.0.0.0/1 dev DravikVPN"), std::string::npos) << table;
    EXPECT_NE(table.find("128.0.0.0/1 dev DravikVPN"), std::string::npos) << table;
    EXPECT_NE(table.find("default via " + endpoint + " dev up0"), std::string::npos) << table;
    EXPECT_NE(table.find(endpoint + " dev up0 proto static scope link metric 1"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(snap));
    EXPECT_TRUE(Ok({"ping", "-c", "2", "-i", "0.2", "-W", "2", far_live}));

    // Back to split, then full again through the network configuration.
    ASSERT_TRUE(tunnel.ApplyNetworkConfig(config.dnsServers, config.routes, 0, true, &e)) << e;
    table = Out({"ip", "-4", "route", "show", "table", "main"});
    EXPECT_EQ(table.find("0.0.0.0/1"), std::string::npos) << table;
    ASSERT_TRUE(tunnel.ApplyNetworkConfig(config.dnsServers, {}, 1360, false, &e)) << e;
    EXPECT_EQ(Lines(Out({"ip", "-4", "route", "show", "dev", "DravikVPN"})),
              (std::vector<std::string>{"0.0.0.0/1 proto static scope link metric 5",
                                        "128.0.0.0/1 proto static scope link metric 5"}));
    EXPECT_NE(Out({"ip", "link", "show", "DravikVPN"}).find("mtu 1360"), std::string::npos);
    EXPECT_TRUE(Ok({"ping", "-c", "2", "-i", "0.2", "-W", "2", far_live}));

    // Everything goes with the disconnect.
    EXPECT_TRUE(tunnel.Disconnect(&e));
    EXPECT_EQ(tunnel.Status(), "disconnected");
    EXPECT_FALSE(Ok({"ip", "link", "show", "DravikVPN"}));
    EXPECT_FALSE(std::filesystem::exists("/var/run/wireguard/DravikVPN.sock"));
    EXPECT_EQ(Out({"ip", "-4", "route", "show", "table", "main"}), routes_before);
    EXPECT_FALSE(std::filesystem::exists(snap));
    EXPECT_FALSE(Ok({"ping", "-c", "1", "-W", "1", far_live}));
  }, opt));
  // Given back byte for byte.
  EXPECT_EQ(ReadFile(client_->EtcDir() + "/resolv.conf"), kResolvConf);
}

TEST_F(WgTunnelE2E, AFailedReconnectTakesTheOldTunnelDown) {
  std::string client_priv = Trim(rig::ShOk("wg genkey"));
  AllowClient(Trim(rig::ShOk("echo " + client_priv + " | wg pubkey")));
  const WgConfig config = Config(client_priv);
  const std::string far_live = far_.first;
  ASSERT_TRUE(rig::InNetns(*client_, [&] {
    const std::string routes_before = Out({"ip", "-4", "route", "show", "table", "main"});
    WgTunnel tunnel;
    std::string e;
    ASSERT_TRUE(tunnel.Connect(config, &e)) << e;
    EXPECT_TRUE(Ok({"ping", "-c", "2", "-i", "0.2", "-W", "2", far_live}));
    WgConfig bad = config;
    bad.serverPublicKey = "short";
    EXPECT_FALSE(tunnel.Connect(bad, &e));
    EXPECT_EQ(tunnel.Status(), "disconnected");
    EXPECT_FALSE(Ok({"ip", "link", "show", "DravikVPN"}));
    EXPECT_EQ(Out({"ip", "-4", "route", "show", "table", "main"}), routes_before);
    // A fresh connect after that works again.
    ASSERT_TRUE(tunnel.Connect(config, &e)) << e;
    EXPECT_TRUE(Ok({"ping", "-c", "2", "-i", "0.2", "-W", "2", far_live}));
  }));
  EXPECT_EQ(ReadFile(client_->EtcDir() + "/resolv.conf"), kResolvConf);
}

}  // namespace
