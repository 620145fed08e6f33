// The real host in self-test mode inside a client namespace: request files beside a private
// copy of the executable drive an SSL scenario against ocserv and a WireGuard scenario against
// a wireguard-go peer; the verdicts land in the debug log and nothing is left behind.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "rig/ocserv_gateway.h"
#include "rig/rig.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

using rig::ReadFile;

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string Routes() { return rig::Run({"ip", "-4", "route", "show", "table", "main"}).output; }

// Three tries: the scenario re-applies the default route twenty times at once right after its
// connect, and a single echo sent while the /1 pair is being replaced can leave by the uplink.
bool Ping(const std::string& ip) {
  return rig::Run({"ping", "-c", "3", "-i", "0.3", "-W", "2", ip}, 15s).ok();
}

// A private copy of the host with the test app: its folder holds the request file, the debug
// log and the DNS backup, apart from every other host on the machine.
class HostInstall {
 public:
  HostInstall() {
    rig::ShOk("cp " + std::string(TBQ_BINARY_DIR) + "/tobrelquin " + TBQ_BINARY_DIR +
              "/tobrelquin-webproc " + dir() + "/ && mkdir -p " + dir() +
              "/data/assets && cp " + TBQ_BINARY_DIR + "/tests/testapp/app.so " + dir() +
              "/data/app.so");
  }
  const std::string& dir() const { return tmp_.path(); }
  std::string request() const { return dir() + "/autotest_connect.json"; }
  std::string log() const { return ReadFile(dir() + "/vpn_debug.log"); }

  // Whole file at once, root-owned and private, as an administrator would place it.
  void WriteRequest(const std::string& json, uid_t owner = 0) const {
    std::string tmp = dir() + "/request.tmp";
    rig::WriteFile(tmp, json);
    chmod(tmp.c_str(), 0600);
    if (chown(tmp.c_str(), owner, 0) != 0) throw rig::RigError("chown failed");
    if (rename(tmp.c_str(), request().c_str()) != 0) throw rig::RigError("rename failed");
  }

  bool WaitLog(const std::string& line, rig::Millis limit) const {
    return rig::WaitUntil([&] { return log().find(line) != std::string::npos; }, limit, 200ms);
  }

 private:
  rig::TempDir tmp_{"ssl"};
};

// Runs inside a namespace child. The host gets its own lock folder there, so hosts that other
// tests run on this machine don't count as a running instance. The test app closes the window
// `closeMs` after it is shown, which runs the host's teardown.
class RunningHost {
 public:
  RunningHost(const HostInstall& install, int closeMs) {
    mkdir("/run/tobrelquin", 0755);
    if (mount("tmpfs", "/run/tobrelquin", "tmpfs", 0, "mode=0755") != 0)
      throw rig::RigError("mount /run/tobrelquin failed");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("TBQ_TESTAPP_CLOSE_MS=" + std::to_string(closeMs));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = install.dir() + "/tobrelquin";
    std::string arg = "--autotest";
    char* argv[] = {exe.data(), arg.data(), nullptr};
    std::string out = install.dir() + "/host.out";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw rig::RigError("posix_spawn tobrelquin failed");
  }
  ~RunningHost() { Wait(1s); }

  // Exit code, or -1 when it had to be killed at the limit.
  int Wait(rig::Millis limit) {
    if (pid_ <= 0) return code_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return code_ = -1;
      }
      std::this_thread::sleep_for(50ms);
    }
    pid_ = -1;
    return code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int code_ = -1;
};

rig::InNetnsOptions Limit(std::chrono::seconds s) {
  rig::InNetnsOptions o;
  o.limit = s;
  return o;
}

struct Net {
  explicit Net(const char* c, const char* g) : client(c), gw(g), link(client, gw, "uplink0", "down0") {
    client.SetDefaultRoute(link.addr_b);
    client.WriteEtcFile("resolv.conf", "nameserver " + link.addr_b + "\n");
  }
  rig::Netns client;
  rig::Netns gw;
  rig::Veth link;
};

TEST(SelfTest, SslScenarioHoldsTheTunnelAndLeavesNothingBehind) {
  TBQ_REQUIRE_ROOT();
  Net n("stsc", "stsg");
  rig::OcservGateway gw(n.gw, rig::SplitTunnelOptions(n.link.addr_b));
  gw.AddTunnelOnlyAddress(rig::kInsideHost);
  n.client.InstallTrustStore(gw.ca_pem());
  HostInstall host;

  ASSERT_TRUE(rig::InNetns(n.client, [&] {
    const std::string routesBefore = Routes();
    const std::string resolvBefore = ReadFile("/etc/resolv.conf");
    const std::string cookie = gw.LoginCookie();
    RunningHost running(host, 75000);
    ASSERT_TRUE(host.WaitLog("Autotest watcher armed path=autotest_connect.json", 20s))
        << ReadFile(host.dir() + "/host.out");

    // Someone other than root cannot make the host act.
    host.WriteRequest("{\"server\":\"" + gw.host() + "\",\"sessionCookie\":\"" + cookie + "\"}",
                      65534);
    EXPECT_TRUE(host.WaitLog("Autotest file ignored", 5s));
    EXPECT_EQ(host.log().find("Autotest begin"), std::string::npos);
    unlink(host.request().c_str());

    // A cookie the gateway refuses: a failing verdict, and nothing changes.
    host.WriteRequest("{\"server\":\"" + gw.host() + "\",\"sessionCookie\":\"bogus\"}");
    EXPECT_TRUE(host.WaitLog("Autotest Connect ok=0", 30s)) << host.log();
    EXPECT_TRUE(rig::WaitUntil([&] { return !Exists(host.request() + ".running"); }, 5s));
    EXPECT_FALSE(Exists(host.request()));
    EXPECT_EQ(Routes(), routesBefore);
    EXPECT_EQ(ReadFile("/etc/resolv.conf"), resolvBefore);

    // A full tunnel with the gateway's network as its only route text.
    host.WriteRequest("{\"protocol\":\"ssl\",\"server\":\"" + gw.host() +
                      "\",\"sessionCookie\":\"" + cookie +
                      "\",\"routes\":[\"198.19.100.0/24\"],\"dnsServers\":[\"198.19.100.53\"]}");
    ASSERT_TRUE(host.WaitLog("Autotest Connect ok=1", 30s)) << host.log();
    EXPECT_TRUE(Ping(rig::kInsideHost)) << Routes();
    EXPECT_TRUE(host.WaitLog("Autotest concurrent apply x20 done, final default ok=1", 30s))
        << host.log();
    EXPECT_TRUE(host.WaitLog("Autotest STABLE_OK 35s connected", 60s)) << host.log();
    EXPECT_TRUE(rig::WaitUntil([&] { return !Exists(host.request() + ".running"); }, 5s));
    EXPECT_FALSE(Exists(host.request()));
    // The connection stays up until the window goes; then the teardown takes it all away.
    EXPECT_EQ(running.Wait(60s), 0) << ReadFile(host.dir() + "/host.out");
    EXPECT_EQ(Routes(), routesBefore);
    EXPECT_EQ(ReadFile("/etc/resolv.conf"), resolvBefore);
  }, Limit(240s)));
}

// A wireguard-go peer in the gateway namespace on 198.19.177.1/24.
class WgPeer {
 public:
  WgPeer(const rig::Netns& ns, const std::string& dir)
      : name_("tbqst" + std::to_string(getpid() % 1000000)) {
    serverKey_ = Trim(rig::ShOk("wg genkey"));
    clientKey_ = Trim(rig::ShOk("wg genkey"));
    serverPub_ = Trim(rig::ShOk("echo " + serverKey_ + " | wg pubkey"));
    std::string clientPub = Trim(rig::ShOk("echo " + clientKey_ + " | wg pubkey"));
    std::string keyFile = dir + "/server.key";
    rig::WriteFile(keyFile, serverKey_ + "\n");
    peer_.emplace(ns, std::vector<std::string>{"wireguard-go", "-f", name_});
    if (!rig::WaitFile("/var/run/wireguard/" + name_ + ".sock", 10s))
      throw rig::RigError("wireguard-go did not start: " + peer_->Log());
    ns.ShOk("wg set " + name_ + " private-key " + keyFile + " listen-port 51820 peer " +
            clientPub + " allowed-ips 198.19.177.2/32 && ip addr add 198.19.177.1/24 dev " +
            name_ + " && ip link set " + name_ + " up");
  }

  std::string Request(const std::string& server) const {
    return "{\"protocol\":\"wireguard\",\"server\":\"" + server +
           "\",\"port\":51820,\"serverPublicKey\":\"" + serverPub_ +
           "\",\"clientPrivateKey\":\"" + clientKey_ +
           "\",\"clientIpAddress\":\"198.19.177.2/24\",\"routes\":[\"198.19.177.0/24\"],"
           "\"splitRouting\":true}";
  }

 private:
  static std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
  std::string name_;
  std::string serverKey_, clientKey_, serverPub_;
  std::optional<rig::Peer> peer_;
};

TEST(SelfTest, WireGuardScenarioPingsReconnectsAndLeavesNothingBehind) {
  TBQ_REQUIRE_ROOT();
  Net n("stwc", "stwg");
  HostInstall host;
  WgPeer peer(n.gw, host.dir());

  ASSERT_TRUE(rig::InNetns(n.client, [&] {
    const std::string routesBefore = Routes();
    const std::string resolvBefore = ReadFile("/etc/resolv.conf");
    RunningHost running(host, 75000);
    ASSERT_TRUE(host.WaitLog("Autotest watcher armed", 20s)) << ReadFile(host.dir() + "/host.out");
    host.WriteRequest(peer.Request(n.link.addr_b));
    ASSERT_TRUE(host.WaitLog("Autotest WG Connect ok=1", 30s)) << host.log();
    // Traffic through the tunnel while the scenario holds it.
    EXPECT_TRUE(rig::WaitUntil([] { return Ping("198.19.177.1"); }, 20s, 500ms)) << Routes();
    EXPECT_TRUE(host.WaitLog("Autotest WG ping 198.19.177.1 OK", 60s)) << host.log();
    EXPECT_TRUE(host.WaitLog("Autotest WG STABLE_OK 35s connected rx_grew=1", 10s)) << host.log();
    EXPECT_TRUE(host.WaitLog("Autotest WG reconnect ok=1", 20s)) << host.log();
    EXPECT_TRUE(host.WaitLog("Autotest WG reconnect disconnected", 20s)) << host.log();
    EXPECT_TRUE(rig::WaitUntil([&] { return !Exists(host.request() + ".running"); }, 5s));
    EXPECT_FALSE(Exists(host.request()));
    EXPECT_EQ(running.Wait(60s), 0) << ReadFile(host.dir() + "/host.out");
    EXPECT_EQ(Routes(), routesBefore);
    EXPECT_EQ(ReadFile("/etc/resolv.conf"), resolvBefore);
    EXPECT_NE(rig::Run({"ip", "link", "show", "DravikVPN"}).exit_code, 0);
  }, Limit(240s)));
}

}  // namespace
