// The real host killed or ended by signal inside a client namespace, with a full tunnel up:
// SIGTERM gives everything back through the teardown; after SIGKILL wireguard-go and its
// adapter go with the host, and the next start repairs the rest (DNS, the gateway host route).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "rig/ocserv_gateway.h"
#include "rig/rig.h"

// Both tests build a client and a gateway namespace, start the host inside the client one, hand it
// a connect request as a file and follow its progress through its log. Routes, resolv.conf and, in
// the SIGKILL test, link names are noted once before the first start, so anything a round leaves
// behind also shows in the rounds after it. The install folder outlives the single runs and its
// log spans them, so each round takes the log size before starting the host and searches only from
// there.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using rig::ReadFile;

// Compared as whole text, so a changed metric or order counts as a difference too. Other tables
// and IPv6 are not covered.
std::string Routes() { return rig::Run({"ip", "-4", "route", "show", "table", "main"}).output; }
// Takes the name between the first two ": " of each line, so "2: uplink0@if3: <...>" gives
// "uplink0@if3". Sorting keeps interface order out of the comparison.
std::string LinkNames() {
  return rig::Run({"sh", "-c", "ip -o link show | awk -F': ' '{print $2}' | sort"}).output;
}
bool AdapterExists() { return rig::Run({"ip", "link", "show", "DravikVPN"}).exit_code == 0; }

// A private copy of the host (with the test app) in a root-owned folder of its own.
class HostInstall {
 public:
  HostInstall() {
    // The mkdir also creates data/, which the second cp needs, and && stops at the first step that
    // fails.
    rig::ShOk("cp " + std::string(TBQ_BINARY_DIR) + "/tobrelquin " + dir() +
              "/ && mkdir -p " + dir() + "/data/assets && cp " + TBQ_BINARY_DIR +
              "/tests/testapp/app.so " + dir() + "/data/app.so");
  }
  const std::string& dir() const { return tmp_.path(); }
  std::string log() const { return ReadFile(dir() + "/vpn_debug.log"); }
  // The request is written under another name and renamed within the same folder, which is atomic:
  // a watcher sees the whole file or none. The mode is set before the rename, so the final name
  // never shows a wider one.
  void WriteRequest(const std::string& json) const {
    const std::string tmp = dir() + "/request.tmp";
    rig::WriteFile(tmp, json);
    chmod(tmp.c_str(), 0600);
    if (rename(tmp.c_str(), (dir() + "/autotest_connect.json").c_str()) != 0)
      throw rig::RigError("rename failed");
  }
  // A line logged after `from` (a log size taken before).
  bool WaitLog(const std::string& line, size_t from, rig::Millis limit) const {
    // The log is read anew on each poll and searched from `from` on, so the same line from an
    // earlier round does not match.
    return rig::WaitUntil(
        [&] {
          const std::string l = log();
          return l.size() > from && l.find(line, from) != std::string::npos;
        },
        limit, 100ms);
  }

 private:
  rig::TempDir tmp_{"kill"};
};

// The host with --autotest, inside the calling namespace child, with a lock folder of its own.
class RunningHost {
 public:
  explicit RunningHost(const HostInstall& install) {
    // The result is ignored because the folder may be there already. Each start mounts a fresh
    // tmpfs over it, so a lock file left by a killed host is hidden from the next one.
    mkdir("/run/tobrelquin", 0755);
    if (mount("tmpfs", "/run/tobrelquin", "tmpfs", 0, "mode=0755") != 0)
      throw rig::RigError("mount /run/tobrelquin failed");
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back("QT_QPA_PLATFORM=offscreen");
    // The pointers are taken only once env is complete: a later push_back could move the strings
    // and leave them dangling. posix_spawn needs the closing null.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = install.dir() + "/tobrelquin";
    std::string arg = "--autotest";
    char* argv[] = {exe.data(), arg.data(), nullptr};
    std::string out = install.dir() + "/host.out";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Stdout is opened first and then copied to stderr; the other way round stderr would keep the
    // test's own output. O_APPEND keeps the output of earlier rounds.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw rig::RigError("posix_spawn tobrelquin failed");
  }
  // Covers a round left early by a failed ASSERT. Waiting after the kill makes sure that the old
  // host is gone before anything else starts.
  ~RunningHost() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void Signal(int sig) {
    // The check matters: kill with pid -1 would signal every process the caller may reach.
    if (pid_ > 0) kill(pid_, sig);
  }
  // The exit code (128 + signal when killed), or -1 when it still ran at the limit.
  int Wait(rig::Millis limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0) {
      // pid_ stays set on a timeout, so the destructor still kills and reaps the host.
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(20ms);
    }
    // Once reaped, the pid may be reused by another process, so it must not be signalled again.
    pid_ = -1;
    // A host that dies of SIGKILL gives 128 + 9 = 137; one that handles SIGTERM and exits by
    // itself gives its own code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

rig::InNetnsOptions Limit(std::chrono::seconds s) {
  rig::InNetnsOptions o;
  o.limit = s;
  return o;
}

struct Net {
  // link is built from both namespaces, so it has to stay declared after them. The default route
  // and nameserver set here are the state that the tests expect to get back.
  Net(const char* c, const char* g) : client(c), gw(g), link(client, gw, "uplink0", "down0") {
    client.SetDefaultRoute(link.addr_b);
    client.WriteEtcFile("resolv.conf", "nameserver " + link.addr_b + "\n");
  }
  rig::Netns client;
  rig::Netns gw;
  rig::Veth link;
};

constexpr int kRounds = 5;

TEST(HostKill, SigtermWithAFullSslTunnelUpGivesEverythingBack) {
  TBQ_REQUIRE_ROOT();
  Net n("hksc", "hksg");
  rig::OcservGateway gw(n.gw, rig::SplitTunnelOptions(n.link.addr_b));
  gw.AddTunnelOnlyAddress(rig::kInsideHost);
  n.client.InstallTrustStore(gw.ca_pem());
  HostInstall host;

  ASSERT_TRUE(rig::InNetns(n.client, [&] {
    const std::string routesBefore = Routes();
    const std::string resolvBefore = ReadFile("/etc/resolv.conf");
    for (int round = 1; round <= kRounds; ++round) {
      const size_t from = host.log().size();
      RunningHost running(host);
      ASSERT_TRUE(host.WaitLog("Autotest watcher armed", from, 20s)) << round;
      host.WriteRequest("{\"protocol\":\"ssl\",\"server\":\"" + gw.host() +
                        "\",\"sessionCookie\":\"" + gw.LoginCookie() +
                        "\",\"routes\":[\"198.19.100.0/24\"],\"dnsServers\":[\"198.19.100.53\"]}");
      // The scenario leaves the full tunnel up: its default route and DNS are in place.
      ASSERT_TRUE(host.WaitLog("Autotest concurrent apply x20 done, final default ok=1", from, 60s))
          << round << host.log().substr(from);
      // Without these two differences the equal checks after the signal would prove nothing.
      EXPECT_NE(Routes(), routesBefore) << round;
      EXPECT_NE(ReadFile("/etc/resolv.conf"), resolvBefore) << round;
      running.Signal(SIGTERM);
      // 0 means that the host left by its own exit path; dying of the signal would give 128 + 15 =
      // 143.
      EXPECT_EQ(running.Wait(30s), 0) << round << ReadFile(host.dir() + "/host.out");
      EXPECT_TRUE(host.WaitLog("Host: signal 15 received; tearing down", from, 1s)) << round;
      EXPECT_EQ(Routes(), routesBefore) << round;
      EXPECT_EQ(ReadFile("/etc/resolv.conf"), resolvBefore) << round;
    }
  }, Limit(400s)));
}

// A wireguard-go peer in the gateway namespace on 198.19.178.1/24, reached as a full tunnel.
class WgPeer {
 public:
  // The name has at most 5 + 6 = 11 characters, within the 15 that Linux allows for an interface:
  // pid 1234567 gives "tbqhk234567". The pid keeps the control socket, which lies in a shared
  // folder, apart from those of other runs.
  WgPeer(const rig::Netns& ns, const std::string& dir)
      : name_("tbqhk" + std::to_string(getpid() % 1000000)) {
    // wg ends its output with a newline, which would break the shell commands and the JSON built
    // from these keys.
    serverKey_ = Trim(rig::ShOk("wg genkey"));
    clientKey_ = Trim(rig::ShOk("wg genkey"));
    serverPub_ = Trim(rig::ShOk("echo " + serverKey_ + " | wg pubkey"));
    std::string clientPub = Trim(rig::ShOk("echo " + clientKey_ + " | wg pubkey"));
    std::string keyFile = dir + "/server.key";
    rig::WriteFile(keyFile, serverKey_ + "\n");
    // -f keeps wireguard-go in the foreground, so the Peer holds the process itself. wg talks to
    // it through the socket, hence the wait before `wg set`.
    peer_.emplace(ns, std::vector<std::string>{"wireguard-go", "-f", name_});
    if (!rig::WaitFile("/var/run/wireguard/" + name_ + ".sock", 10s))
      throw rig::RigError("wireguard-go did not start: " + peer_->Log());
    ns.ShOk("wg set " + name_ + " private-key " + keyFile + " listen-port 51820 peer " +
            clientPub + " allowed-ips 198.19.178.2/32 && ip addr add 198.19.178.1/24 dev " +
            name_ + " && ip link set " + name_ + " up");
  }
  std::string Request(const std::string& server) const {
    return "{\"protocol\":\"wireguard\",\"server\":\"" + server +
           "\",\"port\":51820,\"serverPublicKey\":\"" + serverPub_ +
           "\",\"clientPrivateKey\":\"" + clientKey_ +
           "\",\"clientIpAddress\":\"198.19.178.2/24\",\"routes\":[\"0.0.0.0/0\"],"
           "\"dnsServers\":[\"198.19.178.53\"],\"splitRouting\":false}";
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

TEST(HostKill, SigkillWithAFullWireGuardTunnelUpIsRepairedByTheNextStart) {
  TBQ_REQUIRE_ROOT();
  Net n("hkwc", "hkwg");
  HostInstall host;
  // The peer's key file lies in the host's folder, so host is declared first and outlives it.
  WgPeer peer(n.gw, host.dir());

  ASSERT_TRUE(rig::InNetns(n.client, [&] {
    const std::string routesBefore = Routes();
    const std::string linksBefore = LinkNames();
    const std::string resolvBefore = ReadFile("/etc/resolv.conf");
    // Five rounds end in SIGKILL; the sixth start only repairs after the fifth kill and then ends
    // by SIGTERM.
    for (int round = 1; round <= kRounds + 1; ++round) {
      const size_t from = host.log().size();
      RunningHost running(host);
      // Each start first repairs what the killed one before it left.
      ASSERT_TRUE(host.WaitLog("StartupOrphanCleanup done", from, 30s)) << round;
      // In round 1 there is nothing to repair, so these checks show that a plain start changes
      // nothing.
      EXPECT_EQ(Routes(), routesBefore) << round;
      EXPECT_EQ(LinkNames(), linksBefore) << round;
      EXPECT_EQ(ReadFile("/etc/resolv.conf"), resolvBefore) << round;
      if (round > kRounds) {
        running.Signal(SIGTERM);
        EXPECT_EQ(running.Wait(30s), 0);
        break;
      }
      ASSERT_TRUE(host.WaitLog("Autotest watcher armed", from, 20s)) << round;
      host.WriteRequest(peer.Request(n.link.addr_b));
      ASSERT_TRUE(host.WaitLog("Autotest WG Connect ok=1", from, 30s))
          << round << host.log().substr(from);
      // Shows that the adapter was really there, so that its absence after the kill means
      // something.
      EXPECT_TRUE(AdapterExists()) << round;
      EXPECT_NE(Routes(), routesBefore) << round;
      running.Signal(SIGKILL);
      EXPECT_EQ(running.Wait(5s), 128 + SIGKILL);
      // wireguard-go went with the host, and its adapter and routes with it.
      const auto killed = std::chrono::steady_clock::now();
      // The clock starts once the host is reaped, not when the signal is sent. The second check
      // leaves 100ms over the 1s limit for the last poll and its `ip` call.
      EXPECT_TRUE(rig::WaitUntil([] { return !AdapterExists(); }, 1s, 20ms)) << round;
      EXPECT_LT(std::chrono::steady_clock::now() - killed, 1100ms) << round;
    }
  }, Limit(400s)));
}

}  // namespace
