// ocserv as a test peer: PKI, configuration, start and stop, occtl and nftables.
#include "rig/ocserv_gateway.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>

#include "rig/rig_internal.h"

namespace fs = std::filesystem;

namespace rig {

namespace {

// Every Start() takes a new number, so a restarted gateway logs to a file of its own and
// log_path() moves on to it.
std::atomic<int> g_gateway_counter{0};

// nftables table inside the gateway namespace (namespaces keep tables apart).
constexpr const char* kTable = "inet tbq_ocserv";

// The chmod after the write makes the mode exact whatever the umask is.
void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  rig::WriteFile(path, content);
  chmod(path.c_str(), mode);
}

// Throws RigError with the command line and its output on a non-zero exit, so callers can chain
// steps without checking them.
std::string RunOk(const std::vector<std::string>& argv) {
  CmdResult r = Run(argv, 30s);
  if (!r.ok()) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    throw RigError("command failed (exit " + std::to_string(r.exit_code) + "): " + cmd + "\n" +
                   r.output);
  }
  return r.output;
}

std::string San(const std::vector<std::string>& ips, const std::vector<std::string>& dns_names) {
  std::string san;
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  for (const auto& n : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + n;
  return san;
}

// The key stays without a passphrase (-nodes) because SignServerCert uses it unattended. CA:TRUE
// and keyCertSign are what let a verifier accept the certificate as an issuer. Three days of
// validity outlast the two days of the server certificates signed with it. CAs made by one process
// share the subject name and differ by key.
void MakeCa(const std::string& ca_pem, const std::string& ca_key) {
  RunOk({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out",
         ca_pem, "-days", "3", "-subj", "/CN=Tobrelquin test CA " + std::to_string(getpid()),
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"});
}

void MakeKey(const std::string& key) {
  RunOk({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
         key});
}

// Certificates from the shared CA have the same issuer, so their serials must differ; random ones
// need no serial file. Two draws are mixed into one number, the mask cuts it to 62 bits, and the
// final OR keeps it from being zero: two draws of 0 give serial 1.
std::string RandomSerial() {
  std::random_device rd;
  uint64_t v = (static_cast<uint64_t>(rd()) << 31) ^ rd();
  return std::to_string((v & 0x3fffffffffffffffULL) | 1);
}

// A server certificate for key, signed by the CA, valid now.
void SignServerCert(const TestPki& p, const std::vector<std::string>& ips,
                    const std::vector<std::string>& dns_names) {
  const std::string csr = p.dir + "/server.csr", ext = p.dir + "/server.ext";
  // The subject takes the first DNS name, else the first IP, else a fixed text, so it is filled
  // even when the certificate carries no SAN at all.
  const std::string cn = !dns_names.empty() ? dns_names[0] : !ips.empty() ? ips[0] : "tbq gateway";
  RunOk({"openssl", "req", "-new", "-key", p.key_pem, "-out", csr, "-subj", "/CN=" + cn});
  // The extensions go in through -extfile at signing time; x509 -req does not take them over from
  // the request by default.
  std::string exts = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                     "extendedKeyUsage=serverAuth\n";
  const std::string san = San(ips, dns_names);
  if (!san.empty()) exts += "subjectAltName=" + san + "\n";
  WriteFile(ext, exts, 0644);
  RunOk({"openssl", "x509", "-req", "-in", csr, "-CA", p.ca_pem, "-CAkey", p.ca_key,
         "-set_serial", RandomSerial(), "-out", p.cert_pem,
         "-days", "2", "-extfile", ext});
}

// "/tmp/tbq-ocserv-PID-..." of processes that are gone (a crashed earlier run).
void SweepStaleDirs() {
  const std::string prefix = "tbq-ocserv-";
  std::error_code ec;
  // The error_code forms end the sweep quietly when /tmp cannot be read; cleaning up must not fail
  // a test.
  for (auto it = fs::directory_iterator("/tmp", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.rfind(prefix, 0) != 0) continue;
    char* end = nullptr;
    // strtol stops at the dash after the number: "tbq-ocserv-1234-ca" gives 1234 with end at '-'.
    // A name without a number gives 0 and is skipped by the next check.
    long pid = strtol(n.c_str() + prefix.size(), &end, 10);
    if (pid <= 0 || *end != '-') continue;
    // Signal 0 only asks whether the process exists. ESRCH alone proves it gone; EPERM means it
    // lives under another user, so its folder stays.
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
  }
}

// RSA key generation is the slow part of a gateway's start: one CA and one server key per
// test process, a fresh certificate per gateway.
struct ProcessCa {
  TestPki pki;
  // The process that made the CA. A forked child inherits g_ca but has another pid, so it neither
  // reuses nor removes its parent's folder.
  pid_t owner = 0;
};
// Held for the whole of SharedCa(), so threads that ask at the same time wait for one key
// generation and get the same CA.
std::mutex g_ca_mutex;
ProcessCa* g_ca = nullptr;

// Runs at exit. A forked child that reaches its exit handlers fails the pid comparison and leaves
// the folder to the parent.
void RemoveProcessCa() {
  if (g_ca && g_ca->owner == getpid()) {
    std::error_code ec;
    fs::remove_all(g_ca->pki.dir, ec);
  }
}

// Returns the CA and server key of this process, making them on the first call. The reference
// stays valid because the object is not freed. cert_pem stays empty here: each gateway signs a
// certificate of its own with these keys.
const TestPki& SharedCa() {
  std::lock_guard<std::mutex> lock(g_ca_mutex);
  if (g_ca && g_ca->owner == getpid()) return g_ca->pki;
  auto* ca = new ProcessCa;
  ca->owner = getpid();
  ca->pki.dir = "/tmp/tbq-ocserv-" + std::to_string(getpid()) + "-ca";
  // A dead process with the same pid may have left this folder, and SweepStaleDirs() spares it
  // because that pid is now alive.
  fs::remove_all(ca->pki.dir);
  fs::create_directories(ca->pki.dir);
  ca->pki.ca_pem = ca->pki.dir + "/ca.pem";
  ca->pki.ca_key = ca->pki.dir + "/ca.key";
  ca->pki.key_pem = ca->pki.dir + "/server.key";
  MakeCa(ca->pki.ca_pem, ca->pki.ca_key);
  MakeKey(ca->pki.key_pem);
  // Published only once both keys exist. If openssl fails above, g_ca is unchanged and the next
  // call starts over.
  g_ca = ca;
  static bool registered = false;
  // fork copies both the exit handlers and this flag, so a child that makes its own CA already has
  // the handler registered.
  if (!registered) {
    registered = true;
    atexit(RemoveProcessCa);
  }
  return g_ca->pki;
}

}  // namespace

// dir must exist already. The CA and the server key come first because the signing step reads both
// files.
TestPki MakeTestPki(const std::string& dir, const std::vector<std::string>& ips,
                    const std::vector<std::string>& dns_names) {
  TestPki p;
  p.dir = dir;
  p.ca_pem = dir + "/ca.pem";
  p.ca_key = dir + "/ca.key";
  p.cert_pem = dir + "/server.pem";
  p.key_pem = dir + "/server.key";
  MakeCa(p.ca_pem, p.ca_key);
  MakeKey(p.key_pem);
  SignServerCert(p, ips, dns_names);
  return p;
}

OcservOptions SplitTunnelOptions(const std::string& listen_address) {
  OcservOptions o;
  o.listen_address = listen_address;
  o.dtls = DtlsMode::kNone;
  o.ipv4_network = kTunnelPool;
  o.routes = {kInsideNet};
  o.dns.clear();
  return o;
}

// The order is fixed: the folder, then the PKI, then the configuration that names its files, then
// ocserv, then the nftables rules. gw is kept by reference, so the namespace must outlive this
// object.
OcservGateway::OcservGateway(const Netns& gw, OcservOptions opt) : gw_(gw), opt_(std::move(opt)) {
  if (opt_.listen_address.empty()) throw RigError("OcservGateway: listen_address is required");
  SweepStaleDirs();
  // The pid in the name is what SweepStaleDirs() reads later; mkdtemp fills in the X's in place.
  std::string tmpl = "/tmp/tbq-ocserv-" + std::to_string(getpid()) + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw RigError("mkdtemp failed");
  dir_ = tmpl;
  // Workers run as nobody and reach the sec-mod socket in here.
  chmod(dir_.c_str(), 0755);
  try {
    std::vector<std::string> ips;
    if (opt_.cert_has_ip) ips.push_back(opt_.listen_address);
    std::vector<std::string> names;
    if (!opt_.cert_dns_name.empty()) names.push_back(opt_.cert_dns_name);
    if (opt_.fresh_ca) {
      pki_ = MakeTestPki(dir_, ips, names);
    } else {
      const TestPki& ca = SharedCa();
      // ca_key keeps pointing into the shared folder, where it is needed for signing. The CA
      // certificate and the server key are copied, so everything the configuration names lies in
      // dir_.
      pki_ = TestPki{dir_, dir_ + "/ca.pem", ca.ca_key, dir_ + "/server.pem", dir_ + "/server.key"};
      fs::copy_file(ca.ca_pem, pki_.ca_pem);
      fs::copy_file(ca.key_pem, pki_.key_pem);
      SignServerCert(pki_, ips, names);
    }
    WriteConfig();
    // ocserv -t only checks the configuration, so a bad option is reported by the command's own
    // output instead of as a failed start.
    RunOk({"ocserv", "-t", "-c", config_path_});
    Start();
    SetupNft();
  } catch (...) {
    // The destructor does not run when a constructor throws, so the server and the folder are
    // cleaned up here.
    if (peer_) peer_->Stop(300ms);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw;
  }
}

OcservGateway::~OcservGateway() {
  if (::testing::Test::HasFailure() && peer_) {
    fprintf(stderr, "--- ocserv log tail (%s) ---\n%s--- end ---\n", log_path().c_str(),
            LogTail().c_str());
  }
  // ocserv waits for its sessions after SIGTERM; a test has no use for that wait.
  Stop(300ms);
  // The namespace belongs to the caller and may get another gateway. Loading the rules over a
  // table left behind would append them to its chains and count packets twice.
  gw_.Sh("nft delete table " + std::string(kTable) + " 2>/dev/null", 10s);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Starts ocserv and returns once it listens; needs config_path_ and occtl_socket_ from
// WriteConfig(). The TCP and the UDP wait have start_limit each, so with DTLS a start can take
// about twice that long.
void OcservGateway::Start() {
  // A socket left by a killed instance would make the wait below pass at once.
  std::error_code ec;
  fs::remove(occtl_socket_, ec);
  PeerOptions po;
  // The log goes to LogDir() and not to dir_, so it is still there after the destructor has
  // removed dir_.
  po.log_path = LogDir() + "/ocserv-" + std::to_string(getpid()) + "-" +
                std::to_string(g_gateway_counter++) + ".log";
  // -f keeps ocserv in the foreground, so the process that Running() and Stop() act on is the
  // server itself.
  peer_ = std::make_unique<Peer>(
      gw_, std::vector<std::string>{"ocserv", "-f", "-d", std::to_string(opt_.log_level), "-c",
                                    config_path_},
      po);
  // -H leaves out the header line, so empty output means that nothing listens on the port.
  const std::string listening = "ss -Hltn 'sport = :" + std::to_string(opt_.tcp_port) + "'";
  bool up = WaitUntil(
      [&] {
        // A server that has exited ends the wait at once instead of using up the limit; the check
        // after the wait tells this apart from success.
        if (!peer_->Running()) return true;
        // Cheaper than running ss, and occtl needs this socket before Users() can work.
        if (access(occtl_socket_.c_str(), F_OK) != 0) return false;
        CmdResult r = gw_.Sh(listening, 5s);
        return r.ok() && !r.output.empty();
      },
      opt_.start_limit, 20ms);
  if (!up || !peer_->Running()) {
    throw RigError(std::string("ocserv did not come up") +
                   (peer_->Running() ? " (timed out)" : " (exited)") + "; log " + log_path() +
                   ":\n" + LogTail());
  }
  // udp_port() is 0 without DTLS, which skips this wait; ocserv opens no UDP port then.
  if (udp_port() != 0 && !WaitUdpPort(gw_, opt_.udp_port, opt_.start_limit)) {
    throw RigError("ocserv does not listen on UDP; log:\n" + LogTail());
  }
}

// Gives -1 when no server has been created.
int OcservGateway::Stop(Millis grace) { return peer_ ? peer_->Stop(grace) : -1; }

// The old server has to release its ports before the new one can bind them. The nftables table is
// left alone, so counters, address sets and blocked ports carry over a restart.
void OcservGateway::Restart(Millis grace) {
  Stop(grace);
  Start();
}

// One matching session is enough. A RigError from Users() counts as "not yet", so an occtl that
// keeps failing shows up as false after the limit, not as an exception.
bool OcservGateway::WaitConnected(const std::string& user, Millis limit) const {
  return WaitUntil(
      [&] {
        try {
          for (const OcservUser& u : Users()) {
            if (u.username == user && u.state == "connected") return true;
          }
        } catch (const RigError&) {
          // occtl is not answering yet (a gateway just restarted).
        }
        return false;
      },
      limit, 100ms);
}

// Needs dir_ and pki_ filled in, and sets config_path_ and occtl_socket_, on which Start() and the
// occtl calls depend.
void OcservGateway::WriteConfig() {
  const std::string passwd = dir_ + "/passwd";
  std::vector<std::pair<std::string, std::string>> users{{opt_.user, opt_.password}};
  for (const auto& u : opt_.extra_users) {
    // The first colon splits, so a password may contain colons: "ann:a:b" is user "ann" with
    // password "a:b".
    size_t colon = u.find(':');
    if (colon == std::string::npos) throw RigError("extra user without ':': " + u);
    users.emplace_back(u.substr(0, colon), u.substr(colon + 1));
  }
  for (const auto& [name, pass] : users) {
    // ocpasswd reads the password twice from stdin.
    const std::string input = dir_ + "/pw.in";
    WriteFile(input, pass + "\n" + pass + "\n", 0600);
    CmdResult r = Sh("ocpasswd -c " + ShellQuote(passwd) + " " + ShellQuote(name) + " < " +
                     ShellQuote(input));
    // Removed before the result is checked, so the clear-text password does not stay behind when
    // ocpasswd fails.
    fs::remove(input);
    if (!r.ok()) throw RigError("ocpasswd failed for " + name + ": " + r.output);
  }
  occtl_socket_ = dir_ + "/occtl.socket";
  config_path_ = dir_ + "/ocserv.conf";
  std::ostringstream c;
  c << "auth = \"plain[passwd=" << passwd << "]\"\n"
    << "listen-host = " << opt_.listen_address << "\n"
    << "tcp-port = " << opt_.tcp_port << "\n";
  // Leaving out udp-port is what turns DTLS off for kNone; the dtls-* lines it shares with kBoth
  // below have no port to act on.
  if (opt_.dtls != DtlsMode::kNone) c << "udp-port = " << opt_.udp_port << "\n";
  // Tests log in many times in a row from one address, also with wrong passwords. Zero switches
  // off the rate limit, the ban score and the limit on sessions per user, which would otherwise
  // refuse such logins. dpd is written for mobile clients too, so the option holds whatever kind
  // of client connects.
  c << "run-as-user = nobody\nrun-as-group = nogroup\n"
    << "socket-file = " << dir_ << "/ocserv.socket\n"
    << "occtl-socket-file = " << occtl_socket_ << "\nuse-occtl = true\n"
    << "pid-file = " << dir_ << "/ocserv.pid\n"
    << "server-cert = " << pki_.cert_pem << "\nserver-key = " << pki_.key_pem << "\n"
    << "isolate-workers = true\n"
    << "max-clients = 64\nmax-same-clients = 0\n"
    << "rate-limit-ms = 0\nmax-ban-score = 0\nmin-reauth-time = 0\n"
    << "auth-timeout = 240\ncookie-timeout = 300\ndeny-roaming = false\n"
    << "keepalive = " << opt_.keepalive << "\n"
    << "dpd = " << opt_.dpd << "\nmobile-dpd = " << opt_.dpd << "\n"
    << "try-mtu-discovery = false\n"
    << "tls-priorities = \"NORMAL:%SERVER_PRECEDENCE:%COMPAT:-VERS-SSL3.0:-VERS-TLS1.0:-VERS-TLS1.1\"\n"
    << "device = vpns\npredictable-ips = true\nping-leases = false\n"
    << "ipv4-network = " << opt_.ipv4_network << "\n";
  // For these numbers 0 means that no line is written and ocserv's own default applies.
  if (opt_.switch_to_tcp_timeout > 0) c << "switch-to-tcp-timeout = " << opt_.switch_to_tcp_timeout << "\n";
  if (opt_.idle_timeout > 0) c << "idle-timeout = " << opt_.idle_timeout << "\n";
  if (opt_.mtu > 0) c << "mtu = " << opt_.mtu << "\n";
  if (!opt_.default_domain.empty()) c << "default-domain = " << opt_.default_domain << "\n";
  for (const auto& d : opt_.dns) c << "dns = " << d << "\n";
  for (const auto& d : opt_.split_dns) c << "split-dns = " << d << "\n";
  for (const auto& r : opt_.routes) c << "route = " << r << "\n";
  for (const auto& r : opt_.no_routes) c << "no-route = " << r << "\n";
  switch (opt_.dtls) {
    case DtlsMode::kNone:
    case DtlsMode::kBoth:
      c << "dtls-psk = true\ndtls-legacy = true\ncisco-client-compat = true\n";
      break;
    case DtlsMode::kPsk:
      // cisco-client-compat brings the legacy negotiation back on its own.
      c << "dtls-psk = true\ndtls-legacy = false\ncisco-client-compat = false\n";
      break;
    case DtlsMode::kLegacy:
      c << "dtls-psk = false\ndtls-legacy = true\ncisco-client-compat = true\n";
      break;
  }
  // These lines go in as they are; the ocserv -t run in the constructor is what reports a bad one.
  for (const auto& l : opt_.extra_config) c << l << "\n";
  WriteFile(config_path_, c.str(), 0644);
}

// Walks back from the end, one newline per round. The newline that ends the last line counts too,
// so it looks for lines + 1 of them and starts after the last one found. With "a\nb\nc\n" and
// lines = 2 it finds offsets 5, 3 and 1 and returns "b\nc\n". A log with fewer lines comes back
// whole; an unfinished last line comes in addition to the number asked for.
std::string OcservGateway::LogTail(size_t lines) const {
  if (!peer_) return {};
  std::string log = peer_->Log();
  size_t at = log.size();
  for (size_t n = 0; n <= lines && at > 0;) {
    at = log.rfind('\n', at - 1);
    if (at == std::string::npos) {
      at = 0;
      break;
    }
    ++n;
    if (n > lines) {
      ++at;
      break;
    }
  }
  return log.substr(at);
}

std::string OcservGateway::HostsLine() const {
  return opt_.listen_address + " " + opt_.cert_dns_name + "\n";
}

void OcservGateway::PrepareClient(const Netns& client, bool write_hosts) const {
  client.InstallTrustStore(pki_.ca_pem);
  if (write_hosts && !opt_.cert_dns_name.empty()) {
    client.WriteEtcFile("hosts", "127.0.0.1 localhost\n" + HostsLine());
  }
}

LoginRequest OcservGateway::LoginRequestFor() const {
  LoginRequest r;
  // Logging in by address needs no hosts entry, but the certificate has to name that address, so
  // with cert_has_ip = false the name check has nothing to match.
  r.host = opt_.listen_address;
  r.port = opt_.tcp_port;
  r.user = opt_.user;
  r.password = opt_.password;
  r.ca_file = pki_.ca_pem;
  return r;
}

LoginResult OcservGateway::Login(const Netns& client) const {
  return Login(client, LoginRequestFor());
}

// The login runs in a child inside the client's namespace, so its result cannot be returned
// directly. It travels as Note() lines with fixed prefixes, which are taken apart again below;
// both sides must use the same prefixes.
LoginResult OcservGateway::Login(const Netns& client, const LoginRequest& req) const {
  static const std::string kCookie = "ocserv-login cookie=", kError = "ocserv-login error=";
  InNetnsOptions o;
  // The extra time lets a connection step that uses up its whole limit still report its own error
  // before the child is cut off.
  o.limit = req.limit + 5s;
  ChildResult r = RunInNetns(
      client,
      [&] {
        LoginResult res = OcservLogin(req);
        for (const auto& m : res.messages) Note("ocserv-login message=" + m);
        Note("ocserv-login rounds=" + std::to_string(res.rounds));
        Note(res.ok() ? kCookie + res.cookie : kError + res.error);
      },
      o);
  LoginResult out;
  // Separates a refused login, which is a normal result with an error text, from a child that
  // ended before it could report anything.
  bool answered = false;
  for (const auto& n : r.notes) {
    if (n.rfind(kCookie, 0) == 0) {
      out.cookie = n.substr(kCookie.size());
      answered = true;
    } else if (n.rfind(kError, 0) == 0) {
      out.error = n.substr(kError.size());
      answered = true;
    } else if (n.rfind("ocserv-login rounds=", 0) == 0) {
      // 20 is the length of "ocserv-login rounds=", and 21 below that of "ocserv-login message=".
      out.rounds = atoi(n.c_str() + 20);
    } else if (n.rfind("ocserv-login message=", 0) == 0) {
      out.messages.push_back(n.substr(21));
    }
  }
  if (!answered) throw RigError("login in " + client.name() + " did not run:\n" + r.Summary());
  return out;
}

std::string OcservGateway::LoginCookie() const {
  LoginResult r = OcservLogin(LoginRequestFor());
  if (!r.ok()) throw RigError("login to " + host() + ": " + r.error);
  return r.cookie;
}

std::vector<OcservUser> OcservGateway::Users() const {
  std::string out = gw_.ShOk("occtl -s " + ShellQuote(occtl_socket_) + " -j show users", 15s);
  std::vector<OcservUser> users;
  // Parsing without exceptions turns bad output into a RigError that shows the text, which is also
  // the type WaitConnected() catches.
  nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.is_array()) throw RigError("occtl show users: not JSON:\n" + out);
  for (const auto& e : j) {
    OcservUser u;
    // A missing key gives the default instead of an exception, so an entry without an address, for
    // example, is still listed.
    u.id = e.value("ID", 0L);
    u.username = e.value("Username", "");
    u.state = e.value("State", "");
    u.ipv4 = e.value("IPv4", "");
    u.device = e.value("Device", "");
    users.push_back(std::move(u));
  }
  return users;
}

// Works on one snapshot from Users() and disconnects by id, so sessions of other users are
// untouched and one opened meanwhile is missed. Returns 0 when the user has none.
int OcservGateway::Disconnect(const std::string& user) const {
  int n = 0;
  for (const OcservUser& u : Users()) {
    if (u.username != user) continue;
    gw_.ShOk("occtl -s " + ShellQuote(occtl_socket_) + " disconnect id " + std::to_string(u.id),
             15s);
    ++n;
  }
  return n;
}

// --- nftables -----------------------------------------------------------------------------

std::string OcservGateway::Nft(const std::string& args) const {
  // args is shell text: callers quote paths, escape semicolons and may redirect output.
  return gw_.ShOk("nft " + args, 15s);
}

// Rules run from top to bottom, so their order carries the meaning. The port counters stand before
// the jumps to the block chains and go on counting blocked packets. "ip daddr @watched" has no
// verdict; the match alone raises the element's counter, and it stands before the drops below it.
// Traffic on lo is accepted before the tunnel checks, so the gateway's own packets are no leaks,
// but after @silenced, which therefore holds for them too.
void OcservGateway::SetupNft() const {
  const std::string t = kTable;
  const std::string tcp = std::to_string(opt_.tcp_port), udp = std::to_string(opt_.udp_port);
  std::ostringstream s;
  s << "table " << t << " {\n"
    << "  counter tcp_in {}\n  counter udp_in {}\n  counter tcp_out {}\n  counter udp_out {}\n"
    << "  counter leak_drop {}\n"
    << "  set tunnel_only { type ipv4_addr; }\n"
    << "  set outside_only { type ipv4_addr; }\n"
    << "  set watched { type ipv4_addr; counter; }\n"
    << "  set silenced { type ipv4_addr; }\n"
    << "  chain block_udp {}\n  chain block_tcp {}\n"
    << "  chain input {\n"
    << "    type filter hook input priority 0; policy accept;\n"
    << "    tcp dport " << tcp << " counter name tcp_in\n"
    << "    udp dport " << udp << " counter name udp_in\n"
    << "    jump block_udp\n    jump block_tcp\n"
    << "    ip daddr @watched\n"
    << "    ip daddr @silenced drop\n"
    << "    iifname \"lo\" accept\n"
    << "    ip daddr @tunnel_only ip saddr != " << opt_.ipv4_network
    << " counter name leak_drop drop\n"
    << "    ip daddr @outside_only ip saddr " << opt_.ipv4_network << " drop\n"
    << "  }\n"
    << "  chain output {\n"
    << "    type filter hook output priority 0; policy accept;\n"
    << "    tcp sport " << tcp << " counter name tcp_out\n"
    << "    udp sport " << udp << " counter name udp_out\n"
    << "    jump block_udp\n    jump block_tcp\n"
    << "  }\n}\n";
  const std::string file = dir_ + "/rules.nft";
  WriteFile(file, s.str(), 0644);
  // nft applies a file as one transaction, so an error in it leaves no half-built table.
  Nft("-f " + ShellQuote(file));
}

namespace {

// Reads the first "packets N bytes M" in the text, so callers must cut the text to start at their
// counter. "packets 3 bytes 252" gives {3, 252}.
std::pair<uint64_t, uint64_t> ParseCounter(const std::string& out) {
  static const std::regex re("packets ([0-9]+) bytes ([0-9]+)");
  std::smatch m;
  if (!std::regex_search(out, m, re)) throw RigError("nft counter not understood: " + out);
  return {std::stoull(m[1]), std::stoull(m[2])};
}

}  // namespace

void OcservGateway::AddTunnelOnlyAddress(const std::string& addr) const {
  // The address sits on lo as a /32, so the gateway itself answers for it and no further host is
  // needed.
  gw_.AddLoAddress(addr + "/32");
  Nft("add element " + std::string(kTable) + " tunnel_only { " + addr + " }");
  WatchAddress(addr);
}

// Unlike a tunnel-only address this one is not watched, so PacketsTo() throws for it until
// WatchAddress() is called, and its drops are not counted.
void OcservGateway::AddOutsideOnlyAddress(const std::string& addr) const {
  gw_.AddLoAddress(addr + "/32");
  Nft("add element " + std::string(kTable) + " outside_only { " + addr + " }");
}

void OcservGateway::WatchAddress(const std::string& addr) const {
  Nft("add element " + std::string(kTable) + " watched { " + addr + " }");
}

uint64_t OcservGateway::PacketsTo(const std::string& addr) const {
  // "elements = { 198.19.100.1 counter packets 3 bytes 252, ... }"
  const std::string out = Nft("list set " + std::string(kTable) + " watched");
  size_t at = out.find(" " + addr + " counter ");
  if (at == std::string::npos) throw RigError(addr + " is not watched:\n" + out);
  return ParseCounter(out.substr(at)).first;
}

void OcservGateway::SilenceAddress(const std::string& addr, bool on) const {
  const std::string element = std::string(kTable) + " silenced { " + addr + " }";
  if (on) Nft("add element " + element);
  else gw_.Sh("nft delete element " + element, 15s);  // not silenced: nothing to undo
}


// One total for all tunnel-only addresses together; PacketsTo() gives numbers per address.
uint64_t OcservGateway::TunnelOnlyDrops() const {
  return ParseCounter(Nft("list counter " + std::string(kTable) + " leak_drop")).first;
}

PortCounters OcservGateway::Counters() const {
  // One nft call for all four: they are read often, in loops.
  const std::string out = Nft("list counters table " + std::string(kTable));
  auto read = [&](const std::string& name) {
    // The space after the name keeps it from matching a longer one that begins the same way.
    size_t at = out.find("counter " + name + " ");
    if (at == std::string::npos) throw RigError("nft counter " + name + " missing:\n" + out);
    return ParseCounter(out.substr(at));
  };
  PortCounters c;
  std::tie(c.tcp_packets, c.tcp_bytes) = read("tcp_in");
  std::tie(c.udp_packets, c.udp_bytes) = read("udp_in");
  std::tie(c.tcp_out_packets, c.tcp_out_bytes) = read("tcp_out");
  std::tie(c.udp_out_packets, c.udp_out_bytes) = read("udp_out");
  return c;
}

// Resets the named counters. The counts of watched addresses belong to the set's elements and go
// on, so compare PacketsTo() before and after instead. nft prints the old values while resetting,
// hence the redirect.
void OcservGateway::ResetCounters() const {
  Nft("reset counters table " + std::string(kTable) + " >/dev/null");
}

// The chain is entered from input and output, so one pair of rules cuts both directions.
void OcservGateway::BlockUdp(bool on) const {
  const std::string t = kTable, p = std::to_string(opt_.udp_port);
  // Flushing first makes repeated calls harmless: the chain holds one set of rules at most, and
  // off simply leaves it empty.
  Nft("flush chain " + t + " block_udp");
  // The backslash keeps the shell from ending the command at the semicolon, so nft gets both rules
  // in one call. Arriving packets match by dport and the gateway's answers by sport.
  if (on) Nft("add rule " + t + " block_udp udp dport " + p + " drop \\; add rule " + t +
              " block_udp udp sport " + p + " drop");
}

// Uses the same chain as BlockUdp(), so the later call replaces the earlier one, and either of
// them with false lifts the block.
void OcservGateway::BlockUdpIn(bool on) const {
  const std::string t = kTable, p = std::to_string(opt_.udp_port);
  Nft("flush chain " + t + " block_udp");
  if (on) Nft("add rule " + t + " block_udp udp dport " + p + " drop");
}

// The rules look at ports and not at connection state, so open sessions stall as well as new ones.
// A drop sends no reset; the client notices by timeout.
void OcservGateway::BlockTcp(bool on) const {
  const std::string t = kTable, p = std::to_string(opt_.tcp_port);
  Nft("flush chain " + t + " block_tcp");
  if (on) Nft("add rule " + t + " block_tcp tcp dport " + p + " drop \\; add rule " + t +
              " block_tcp tcp sport " + p + " drop");
}

}  // namespace rig
