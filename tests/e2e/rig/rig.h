// The end-to-end test rig: network namespaces joined by veth, files under /etc/netns/NAME/,
// peer processes inside a namespace, and test code run inside a namespace in a forked child.
// A real CSTP gateway (ocserv, test PKI, login, nftables helpers): see rig/ocserv_gateway.h; a
// network's resolver: rig/resolver.h; a service's WireGuard node: rig/wireguard_node.h.
//
// Everything a rig object creates is removed by its destructor, also when the test fails or
// throws. Rig calls report failures by throwing rig::RigError (GoogleTest turns an exception
// in a test body into a failure, and the destructors still run).
//
// Names are unique per run: a namespace is "tbq-TAG-PID-N". Creating one first removes the
// namespaces of the same tag left by a dead process (a crashed earlier run).
//
// Example:
//
//   TEST(Routes, Something) {
//     TBQ_REQUIRE_ROOT();
//     rig::Netns client("routes"), gw("routesgw");
//     rig::Veth link(client, gw, "uplink0", "down0");      // 198.18.x.y/30 on both ends
//     client.SetDefaultRoute(link.addr_b);                   // physical default via gw
//     client.WriteEtcFile("resolv.conf", "nameserver 198.18.0.53\n");
//     gw.AddLoAddress("198.19.7.1/32");
//     rig::Peer dns(gw, {"/usr/sbin/dnsmasq", "-k", "--no-resolv", ...});
//     ASSERT_TRUE(rig::WaitUdpPort(gw, 53));
//     ASSERT_TRUE(rig::InNetns(client, [&] {
//       // Runs in a forked child inside `client` with its own mount namespace: /etc/netns
//       // files are bound over /etc, /var/run/wireguard is a private tmpfs. Threads started
//       // here live in the namespace. EXPECT_/ASSERT_ failures and exceptions come back to
//       // the parent; rig::Note() sends a line back as well.
//       EXPECT_EQ(0, RealHostCode());
//     }));
//     EXPECT_EQ(0, client.Sh("ping -c1 -W1 198.19.7.1").exit_code);
//   }
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace rig {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// True when the process can make network namespaces (root).
bool IsRoot();

#define TBQ_REQUIRE_ROOT()                                                        \
  do {                                                                            \
    if (!::rig::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";    \
  } while (0)

class RigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CmdResult {
  int exit_code = -1;     // exit status; 128+N when killed by signal N; -1 when not started
  bool timed_out = false;
  std::string output;     // stdout and stderr together
  bool ok() const { return exit_code == 0 && !timed_out; }
};

// Runs argv (no shell, PATH lookup) on the host, killed at the limit.
CmdResult Run(const std::vector<std::string>& argv, Millis limit = 30s);
// /bin/sh -c script on the host (use for ip netns / ip -n commands only).
CmdResult Sh(const std::string& script, Millis limit = 30s);
// As Sh, throws RigError with the output when the exit code is not 0. Returns the output.
std::string ShOk(const std::string& script, Millis limit = 30s);

// A network namespace with lo up and a resolv.conf of its own (a comment line; host code run
// inside may rewrite it), removed with every process still in it and with its /etc/netns/NAME
// folder in the destructor.
class Netns {
 public:
  // tag: lower-case letters and digits, at most 16 characters.
  explicit Netns(const std::string& tag);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& name() const { return name_; }
  // /etc/netns/NAME
  std::string EtcDir() const;

  // sh -c script inside the namespace ("ip netns exec", so /etc/netns files apply).
  CmdResult Sh(const std::string& script, Millis limit = 30s) const;
  std::string ShOk(const std::string& script, Millis limit = 30s) const;

  // An extra address on lo, e.g. "198.19.5.1/32" (this kernel has no dummy links).
  void AddLoAddress(const std::string& cidr) const;
  // Default route via gateway (dev optional, metric 0 = none given).
  void SetDefaultRoute(const std::string& gateway, const std::string& dev = {},
                       uint32_t metric = 0) const;
  // Interface index of dev inside the namespace; throws when missing.
  int IfIndex(const std::string& dev) const;

  // Writes /etc/netns/NAME/relpath (folders created), e.g. "resolv.conf", "hosts".
  void WriteEtcFile(const std::string& relpath, const std::string& content) const;
  // Removes /etc/netns/NAME/relpath (a file or a whole folder such as "ssl").
  void RemoveEtcFile(const std::string& relpath) const;
  // /etc/netns/NAME/ssl: a trust store holding only the CA in ca_pem_file (bundle and hash
  // link) plus the machine's openssl.cnf. Replaces the whole /etc/ssl inside the namespace.
  void InstallTrustStore(const std::string& ca_pem_file) const;

 private:
  std::string name_;
};

// A veth pair between two namespaces with addresses of one /30 in 198.18.0.0/16 unique to
// this process (derived from the pid and a counter). Both ends are up.
class Veth {
 public:
  Veth(const Netns& a, const Netns& b, std::string dev_a = {}, std::string dev_b = {});
  ~Veth();
  Veth(const Veth&) = delete;
  Veth& operator=(const Veth&) = delete;

  std::string dev_a, dev_b;    // names inside a and b
  std::string addr_a, addr_b;  // dotted
  int prefix = 30;
  std::string cidr_a() const { return addr_a + "/" + std::to_string(prefix); }
  std::string cidr_b() const { return addr_b + "/" + std::to_string(prefix); }
  std::string network() const;  // "198.18.x.y/30"

 private:
  std::string ns_a_;
};

// Allocates a fresh /30 in 198.18.0.0/16 for this process: {network, .1, .2} dotted.
// 198.19.0.0/16 is left to addresses inside tunnels (pools, networks behind a gateway).
struct Subnet {
  std::string network, first, second;
  int prefix = 30;
};
Subnet AllocateSubnet();

struct EnterOptions {
  bool bind_etc = true;               // /etc/netns/NAME/* over /etc/*, like ip netns exec
  bool private_wireguard_run = true;  // private tmpfs on /var/run/wireguard
};

struct PeerOptions {
  std::string log_path;                  // default: a file under e2e_logs/ in the build tree
  std::vector<std::string> env;          // extra KEY=VALUE
  std::string cwd;                       // default: unchanged
  bool private_wireguard_run = false;    // the peer's own /var/run/wireguard (clients only)
  bool bind_etc = true;
};

// A process started inside a namespace by argv (argv[0] searched in PATH), in its own
// process group, stdout and stderr to the log file. Stopped in the destructor.
class Peer {
 public:
  Peer(const Netns& ns, std::vector<std::string> argv, PeerOptions opt = {});
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  // SIGTERM to the group, SIGKILL after grace. Returns the exit code as in CmdResult
  // (-1 when already reaped). Safe to call twice.
  int Stop(Millis grace = 3s);
  const std::string& log_path() const { return log_path_; }
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string log_path_;
};

// Polls until something listens on the port inside the namespace.
bool WaitTcpPort(const Netns& ns, uint16_t port, Millis limit = 10s);
bool WaitUdpPort(const Netns& ns, uint16_t port, Millis limit = 10s);
bool WaitFile(const std::string& path, Millis limit = 10s);
bool WaitUntil(const std::function<bool()>& cond, Millis limit = 10s, Millis step = 50ms);

// Enters the namespace in the calling process: setns(net), a private mount namespace with
// / recursively slave, a fresh /sys, /etc/netns binds and the private /var/run/wireguard.
// Meant for forked children; throws RigError.
void EnterNetns(const std::string& name, const EnterOptions& opt);

struct InNetnsOptions {
  Millis limit = 60s;
  EnterOptions enter;
};

struct ChildResult {
  bool ok = false;
  bool timed_out = false;
  int exit_code = -1;                // as in CmdResult
  std::vector<std::string> failures; // assertion failures, exceptions, rig errors
  std::vector<std::string> notes;    // rig::Note lines
  std::string Summary() const;
};

// Runs body in a forked child inside the namespace (see EnterNetns). The child's process
// group is killed at the limit and after body returns, so nothing it started outlives it.
ChildResult RunInNetns(const Netns& ns, const std::function<void()>& body,
                       InNetnsOptions opt = {});
// The same as an assertion: ASSERT_TRUE(rig::InNetns(ns, [&] { ... }));
::testing::AssertionResult InNetns(const Netns& ns, const std::function<void()>& body,
                                   InNetnsOptions opt = {});
// Inside a body: a line for the parent (ChildResult::notes). Outside: printed.
void Note(const std::string& text);

// Folder for logs of this test binary (created): BUILD/e2e_logs.
std::string LogDir();

// A process started on the host (not in a namespace) by argv with exactly `env`, in its own
// process group, stdout and stderr appended to `out`. Stopped in the destructor.
class Spawned {
 public:
  Spawned(std::vector<std::string> argv, std::vector<std::string> env, const std::string& out);
  ~Spawned();
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  void Signal(int sig);
  // The exit code as in CmdResult, or -1 when it still runs at the limit (or was reaped).
  int Wait(Millis limit);
  // SIGTERM to the group, SIGKILL after grace. Safe to call twice.
  void Stop(Millis grace = 10s);

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// The test's own environment with `extra` (KEY=VALUE) after it.
std::vector<std::string> TestEnvironmentWith(const std::vector<std::string>& extra);

// A fresh folder /tmp/tbq-TAG-XXXXXX (mode 0755: peers running as nobody read it), removed
// with everything in it by the destructor.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "e2e");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes (replaces) a file on the host; throws RigError.
void WriteFile(const std::string& path, const std::string& content);
// The whole file, byte for byte; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace rig
