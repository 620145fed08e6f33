// A real CSTP gateway (ocserv) for end-to-end tests: a test PKI made at run time, ocserv with a
// generated configuration inside a gateway namespace, a test-side login that returns the
// session cookie, and nftables helpers on the gateway (tunnel-only address, port counters,
// blocked ports).
//
// Example:
//
//   TEST(Ssl, PingThroughTunnel) {
//     TBQ_REQUIRE_ROOT();
//     rig::Netns client("ssl"), gwns("sslgw");
//     rig::Veth link(client, gwns);
//     rig::OcservOptions o;
//     o.listen_address = link.addr_b;                 // the gateway's side of the veth
//     o.routes = {"198.19.100.0/24"};                 // split; leave empty for a full tunnel
//     o.dtls = rig::DtlsMode::kPsk;
//     rig::OcservGateway gw(gwns, o);                  // running and listening when built
//     gw.PrepareClient(client);                        // test CA trusted, gw.tbq.test in hosts
//     gw.AddTunnelOnlyAddress("198.19.100.1");          // answers only from the VPN pool
//     std::string cookie = gw.Login(client).cookie;     // login run inside `client`
//     ASSERT_TRUE(rig::InNetns(client, [&] {
//       // Inside a body, login with rig::OcservLogin(gw.LoginRequestFor()) directly.
//       ... connect the tunnel with `cookie` to gw.host():gw.tcp_port() ...
//       EXPECT_EQ(0, system("ping -c1 -W2 198.19.100.1"));
//     }));
//     EXPECT_EQ(0u, gw.TunnelOnlyDrops());              // nothing went around the tunnel
//     gw.BlockUdp(true);                                // DTLS fallback (both directions)
//     gw.SilenceAddress("198.19.100.53", true);          // a resolver that stops answering
//     rig::PortCounters c = gw.Counters();              // packets in/out on the TCP/UDP ports
//     gw.WaitConnected(o.user);                         // occtl shows the session
//     gw.Disconnect(o.user);                            // occtl disconnect of each session
//     gw.Restart();                                     // sessions and cookies gone
//   }
//
// What ocserv 1.1.6 does here: the login takes one field per round (a password sent with the
// user name is ignored and asked for again); a wrong password is "200 OK" with "Login
// failed." and the password form again. kPsk answers only a PSK-NEGOTIATE offer, kLegacy only
// an offer with X-DTLS-Master-Secret (AES256-SHA -> DTLS 0.9, MTU 1406; X-DTLS12-CipherSuite
// AES-GCM -> DTLS 1.2, MTU 1434); kBoth prefers PSK. Without DTLS the CSTP MTU is 1472.
// Each gateway namespace gets its own tun "vpns0"; names never meet across namespaces. A
// cookie connects again after its TLS connection closed (also after a DPD timeout, which came
// after five unanswered periods with dpd = 2), but not after occtl disconnect or a restart.
//
// Gateway methods only run commands (ip netns exec ... occtl / nft), so they also work from
// inside an InNetns body. The destructor stops ocserv by pid and removes its temp folder;
// when the current test has failed it prints the tail of the ocserv log first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rig/rig.h"

struct ssl_st;  // OpenSSL's SSL

namespace rig {

// A CA and an RSA server certificate (RSA keeps the legacy DTLS 0.9 suites usable), made with
// the openssl CLI in `dir`. Gateways share one CA per test process unless fresh_ca is set; a
// separate MakeTestPki gives a CA the gateway does not use (untrusted-CA tests).
struct TestPki {
  std::string dir, ca_pem, ca_key, cert_pem, key_pem;
};
// SAN: every entry of ips as IP and of dns_names as DNS. Throws RigError.
TestPki MakeTestPki(const std::string& dir, const std::vector<std::string>& ips,
                    const std::vector<std::string>& dns_names);

enum class DtlsMode {
  kNone,    // no udp-port: CSTP only
  kPsk,     // PSK-NEGOTIATE only (dtls-legacy and cisco-client-compat off)
  kLegacy,  // the legacy session-resumption DTLS only (dtls-psk off)
  kBoth,    // ocserv's usual setting: both offered
};

struct OcservOptions {
  std::string listen_address;        // required: the gateway address the client reaches
  uint16_t tcp_port = 443;
  uint16_t udp_port = 443;
  DtlsMode dtls = DtlsMode::kBoth;
  std::string user = "tbquser";
  std::string password = "tbq-Pass-7";
  std::vector<std::string> extra_users;  // "name:password"
  std::string ipv4_network = "198.19.240.0/24";
  std::vector<std::string> dns = {"198.19.100.53"};  // not an address unless a test adds it
  std::vector<std::string> split_dns;    // split-dns domains
  std::string default_domain;
  std::vector<std::string> routes;       // "198.19.100.0/24" or ".../255.255.255.0"; none = full
  std::vector<std::string> no_routes;
  int dpd = 90;
  int keepalive = 32400;
  int switch_to_tcp_timeout = 0;         // 0: not set
  int idle_timeout = 0;                  // 0: not set
  int mtu = 0;                           // 0: not set
  std::string cert_dns_name = "gw.tbq.test";
  bool cert_has_ip = true;               // false: SAN without listen_address (name checks)
  bool fresh_ca = false;                 // own CA instead of the one shared by this process
  int log_level = 3;
  std::vector<std::string> extra_config; // raw lines appended to the configuration
  Millis start_limit = 10s;
};

// The layout most tunnel tests share: CSTP only, leases from kTunnelPool, kInsideNet pushed as
// the one split route, no DNS pushed. A test adds AddTunnelOnlyAddress(kInsideHost) (and more
// addresses of kInsideNet) once the gateway runs, and changes what else it needs.
inline constexpr const char* kInsideHost = "198.19.100.1";
inline constexpr const char* kInsideNet = "198.19.100.0/24";
inline constexpr const char* kTunnelPool = "198.19.200.0/24";
OcservOptions SplitTunnelOptions(const std::string& listen_address);

// Packets and bytes the gateway received on (and sent from) its ports since start or
// ResetCounters.
struct PortCounters {
  uint64_t tcp_packets = 0, tcp_bytes = 0, udp_packets = 0, udp_bytes = 0;
  uint64_t tcp_out_packets = 0, tcp_out_bytes = 0, udp_out_packets = 0, udp_out_bytes = 0;
};

struct OcservUser {
  long id = 0;
  std::string username, state, ipv4, device;
};

// Where and how a test-side login goes. Runs in the namespace of the calling process.
struct LoginRequest {
  std::string host;       // IP or name (SNI and certificate name check)
  uint16_t port = 443;
  std::string user, password;
  std::string ca_file;    // empty: the system trust store (see PrepareClient)
  std::string path = "/";
  Millis limit = 10s;             // per connection step
  bool send_password_with_user = false;  // both fields in the user name round
};

struct LoginResult {
  std::string cookie;                 // the webvpn session cookie; empty on failure
  std::string error;                  // why it failed, e.g. "login failed: Login failed."
  std::vector<std::string> messages;  // <message> texts the gateway sent, in order
  int rounds = 0;                     // auth-reply posts after the init request
  bool ok() const { return !cookie.empty(); }
};

// The XML login: init, then the user name round, then the password round, carrying the
// webvpncontext cookie, until the webvpn cookie is set. Never throws.
LoginResult OcservLogin(const LoginRequest& req);

struct TlsConn;

// A test-side CSTP CONNECT: the answer's status and headers, the TLS connection held open.
// For probing what the gateway offers and for watching it close the session; not a tunnel.
class CstpProbe {
 public:
  // extra: header lines without CRLF, e.g. "X-DTLS-CipherSuite: PSK-NEGOTIATE".
  CstpProbe(const LoginRequest& target, const std::string& cookie,
            const std::vector<std::string>& extra = {});
  ~CstpProbe();
  CstpProbe(const CstpProbe&) = delete;
  CstpProbe& operator=(const CstpProbe&) = delete;

  bool connected() const { return status_ == 200; }
  int status() const { return status_; }
  const std::string& status_line() const { return status_line_; }
  const std::string& error() const { return error_; }
  // The first value of the header (case-insensitive name), empty when absent.
  std::string Header(const std::string& name) const;
  std::vector<std::string> Headers(const std::string& name) const;
  // Reads and drops what arrives until the gateway closes the connection.
  bool WaitClosed(Millis limit);
  // The TLS connection (e.g. for keying material the DTLS channel derives from it); null when
  // the connection failed.
  ssl_st* ssl() const;

 private:
  std::unique_ptr<TlsConn> conn_;
  int status_ = 0;
  std::string status_line_, error_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

class OcservGateway {
 public:
  // Makes the PKI and the password file, starts ocserv in gw and waits for its ports.
  // Throws RigError (with the log tail) when it does not come up.
  OcservGateway(const Netns& gw, OcservOptions opt);
  ~OcservGateway();
  OcservGateway(const OcservGateway&) = delete;
  OcservGateway& operator=(const OcservGateway&) = delete;

  const OcservOptions& options() const { return opt_; }
  const std::string& host() const { return opt_.listen_address; }
  const std::string& dns_name() const { return opt_.cert_dns_name; }
  uint16_t tcp_port() const { return opt_.tcp_port; }
  // 0 when DTLS is off.
  uint16_t udp_port() const { return opt_.dtls == DtlsMode::kNone ? 0 : opt_.udp_port; }
  const TestPki& pki() const { return pki_; }
  const std::string& ca_pem() const { return pki_.ca_pem; }
  const std::string& dir() const { return dir_; }
  const std::string& config_path() const { return config_path_; }
  const std::string& occtl_socket() const { return occtl_socket_; }
  const std::string& log_path() const { return peer_->log_path(); }
  pid_t pid() const { return peer_->pid(); }
  bool Running() { return peer_->Running(); }
  // SIGTERM, SIGKILL after grace (ocserv waits for its sessions). Returns the exit code.
  int Stop(Millis grace = 3s);
  // Stop, then the same configuration again (same certificate, ports and users), waited for.
  void Restart(Millis grace = 3s);
  std::string LogTail(size_t lines = 40) const;

  // The test CA as the client namespace's trust store and HostsLine() in its hosts.
  void PrepareClient(const Netns& client, bool write_hosts = true) const;
  // "ADDR gw.tbq.test\n", for a hosts file of the test's own.
  std::string HostsLine() const;
  // A login as opt.user to this gateway by IP with its CA file (works without PrepareClient).
  LoginRequest LoginRequestFor() const;
  // OcservLogin run inside client (from the parent); throws RigError when the body could not
  // run at all, a refused login comes back in LoginResult::error.
  LoginResult Login(const Netns& client) const;
  LoginResult Login(const Netns& client, const LoginRequest& req) const;
  // OcservLogin(LoginRequestFor()) in the calling process (e.g. inside an InNetns body): the
  // session cookie; throws RigError with the reason when the login fails.
  std::string LoginCookie() const;

  // occtl, inside the gateway namespace.
  std::vector<OcservUser> Users() const;
  // Until occtl shows a session of user in state "connected".
  bool WaitConnected(const std::string& user, Millis limit = 10s) const;
  // Disconnects every session of user; returns how many.
  int Disconnect(const std::string& user) const;

  // addr (e.g. "198.19.100.1") on the gateway's lo, dropped unless it comes from the VPN pool;
  // also watched.
  void AddTunnelOnlyAddress(const std::string& addr) const;
  // addr on the gateway's lo, answered only when it does not come through the tunnel: an
  // address out on the internet that a split tunnel must leave to the machine's own route.
  void AddOutsideOnlyAddress(const std::string& addr) const;
  // Packets to tunnel-only addresses that did not come through the tunnel.
  uint64_t TunnelOnlyDrops() const;
  // Counts every packet the gateway namespace receives for addr (any path, before drops).
  void WatchAddress(const std::string& addr) const;
  uint64_t PacketsTo(const std::string& addr) const;
  // Drops what arrives for addr (after counting), e.g. a resolver that stops answering.
  void SilenceAddress(const std::string& addr, bool on) const;
  PortCounters Counters() const;
  // Port counters and the leak counter back to 0.
  void ResetCounters() const;
  // Drops the gateway's UDP / TCP port in both directions (after counting).
  void BlockUdp(bool on) const;
  // Drops only what reaches the gateway's UDP port: its own sends still leave (a drop on the
  // way out fails ocserv's send, which ends the session).
  void BlockUdpIn(bool on) const;
  void BlockTcp(bool on) const;

 private:
  void Start();
  void WriteConfig();
  void SetupNft() const;
  std::string Nft(const std::string& args) const;

  const Netns& gw_;
  OcservOptions opt_;
  std::string dir_, config_path_, occtl_socket_;
  TestPki pki_;
  std::unique_ptr<Peer> peer_;
};

}  // namespace rig
