// ocserv as a test peer: PKI, configuration, start and stop, occtl and nftables.
#include "rig/ocserv_gateway.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "rig/rig_internal.h"

namespace fs = std::filesystem;

namespace rig {

namespace {

std::atomic<int> g_gateway_counter{0};

// nftables table inside the gateway namespace (namespaces keep tables apart).
constexpr const char* kTable = "inet tbq_ocserv";

void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  f.close();
  if (!f) throw RigError("cannot write " + path);
  chmod(path.c_str(), mode);
}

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

}  // namespace

TestPki MakeTestPki(const std::string& dir, const std::vector<std::string>& ips,
                    const std::vector<std::string>& dns_names) {
  TestPki p;
  p.dir = dir;
  p.ca_pem = dir + "/ca.pem";
  p.ca_key = dir + "/ca.key";
  p.cert_pem = dir + "/server.pem";
  p.key_pem = dir + "/server.key";
  const std::string csr = dir + "/server.csr", ext = dir + "/server.ext";
  std::string san;
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  for (const auto& n : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + n;
  const std::string cn = dns_names.empty() ? (ips.empty() ? "tbq gateway" : ips[0]) : dns_names[0];
  RunOk({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p.ca_key, "-out",
         p.ca_pem, "-days", "3", "-subj", "/CN=Tobrelquin test CA " + std::to_string(getpid()),
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"});
  RunOk({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", p.key_pem, "-out", csr,
         "-subj", "/CN=" + cn});
  std::string exts = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                     "extendedKeyUsage=serverAuth\n";
  if (!san.empty()) exts += "subjectAltName=" + san + "\n";
  WriteFile(ext, exts);
  RunOk({"openssl", "x509", "-req", "-in", csr, "-CA", p.ca_pem, "-CAkey", p.ca_key,
         "-CAcreateserial", "-out", p.cert_pem, "-days", "2", "-extfile", ext});
  return p;
}

OcservGateway::OcservGateway(const Netns& gw, OcservOptions opt) : gw_(gw), opt_(std::move(opt)) {
  if (opt_.listen_address.empty()) throw RigError("OcservGateway: listen_address is required");
  char tmpl[] = "/tmp/tbq-ocserv-XXXXXX";
  if (!mkdtemp(tmpl)) throw RigError("mkdtemp failed");
  dir_ = tmpl;
  // Workers run as nobody and reach the sec-mod socket in here.
  chmod(dir_.c_str(), 0755);
  try {
    std::vector<std::string> ips;
    if (opt_.cert_has_ip) ips.push_back(opt_.listen_address);
    std::vector<std::string> names;
    if (!opt_.cert_dns_name.empty()) names.push_back(opt_.cert_dns_name);
    pki_ = MakeTestPki(dir_, ips, names);
    WriteConfig();
    RunOk({"ocserv", "-t", "-c", config_path_});
    PeerOptions po;
    po.log_path = LogDir() + "/ocserv-" + std::to_string(getpid()) + "-" +
                  std::to_string(g_gateway_counter++) + ".log";
    peer_ = std::make_unique<Peer>(
        gw_, std::vector<std::string>{"ocserv", "-f", "-d", std::to_string(opt_.log_level), "-c",
                                      config_path_},
        po);
    const auto alive = [&] { return peer_->Running(); };
    bool up = WaitUntil(
        [&] {
          if (!alive()) return true;
          CmdResult r = gw_.Sh("ss -Hltn 'sport = :" + std::to_string(opt_.tcp_port) + "'", 5s);
          return r.ok() && !r.output.empty() && access(occtl_socket_.c_str(), F_OK) == 0;
        },
        opt_.start_limit, 50ms);
    if (!up || !alive()) {
      throw RigError(std::string("ocserv did not come up") + (alive() ? " (timed out)" : " (exited)") +
                     "; log " + log_path() + ":\n" + LogTail());
    }
    if (udp_port() != 0 && !WaitUdpPort(gw_, opt_.udp_port, opt_.start_limit)) {
      throw RigError("ocserv does not listen on UDP; log:\n" + LogTail());
    }
    SetupNft();
  } catch (...) {
    if (peer_) peer_->Stop();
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
  if (peer_) peer_->Stop();
  gw_.Sh("nft delete table " + std::string(kTable) + " 2>/dev/null", 10s);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void OcservGateway::WriteConfig() {
  const std::string passwd = dir_ + "/passwd";
  std::vector<std::pair<std::string, std::string>> users{{opt_.user, opt_.password}};
  for (const auto& u : opt_.extra_users) {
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
    fs::remove(input);
    if (!r.ok()) throw RigError("ocpasswd failed for " + name + ": " + r.output);
  }
  occtl_socket_ = dir_ + "/occtl.socket";
  config_path_ = dir_ + "/ocserv.conf";
  std::ostringstream c;
  c << "auth = \"plain[passwd=" << passwd << "]\"\n"
    << "listen-host = " << opt_.listen_address << "\n"
    << "tcp-port = " << opt_.tcp_port << "\n";
  if (opt_.dtls != DtlsMode::kNone) c << "udp-port = " << opt_.udp_port << "\n";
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
  for (const auto& l : opt_.extra_config) c << l << "\n";
  WriteFile(config_path_, c.str());
}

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

void OcservGateway::PrepareClient(const Netns& client, bool write_hosts) const {
  client.InstallTrustStore(pki_.ca_pem);
  if (write_hosts && !opt_.cert_dns_name.empty()) {
    client.WriteEtcFile("hosts", "127.0.0.1 localhost\n" + opt_.listen_address + " " +
                                     opt_.cert_dns_name + "\n");
  }
}

LoginRequest OcservGateway::LoginRequestFor() const {
  LoginRequest r;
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

LoginResult OcservGateway::Login(const Netns& client, const LoginRequest& req) const {
  static const std::string kCookie = "ocserv-login cookie=", kError = "ocserv-login error=";
  InNetnsOptions o;
  o.limit = req.limit + 5s;
  ChildResult r = RunInNetns(
      client,
      [&] {
        LoginResult res = OcservLogin(req);
        for (const auto& m : res.messages) Note("ocserv-login message=" + m);
        Note(res.ok() ? kCookie + res.cookie : kError + res.error);
      },
      o);
  LoginResult out;
  bool answered = false;
  for (const auto& n : r.notes) {
    if (n.rfind(kCookie, 0) == 0) {
      out.cookie = n.substr(kCookie.size());
      answered = true;
    } else if (n.rfind(kError, 0) == 0) {
      out.error = n.substr(kError.size());
      answered = true;
    } else if (n.rfind("ocserv-login message=", 0) == 0) {
      out.messages.push_back(n.substr(21));
    }
  }
  if (!answered) throw RigError("login in " + client.name() + " did not run:\n" + r.Summary());
  return out;
}

std::vector<OcservUser> OcservGateway::Users() const {
  std::string out = gw_.ShOk("occtl -s " + ShellQuote(occtl_socket_) + " -j show users", 15s);
  std::vector<OcservUser> users;
  nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.is_array()) throw RigError("occtl show users: not JSON:\n" + out);
  for (const auto& e : j) {
    OcservUser u;
    u.id = e.value("ID", 0L);
    u.username = e.value("Username", "");
    u.state = e.value("State", "");
    u.ipv4 = e.value("IPv4", "");
    u.device = e.value("Device", "");
    users.push_back(std::move(u));
  }
  return users;
}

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
  return gw_.ShOk("nft " + args, 15s);
}

void OcservGateway::SetupNft() const {
  const std::string t = kTable;
  const std::string tcp = std::to_string(opt_.tcp_port), udp = std::to_string(opt_.udp_port);
  std::ostringstream s;
  s << "table " << t << " {\n"
    << "  counter tcp_in {}\n  counter udp_in {}\n  counter leak_drop {}\n"
    << "  set tunnel_only { type ipv4_addr; }\n"
    << "  chain block_udp {}\n  chain block_tcp {}\n"
    << "  chain input {\n"
    << "    type filter hook input priority 0; policy accept;\n"
    << "    tcp dport " << tcp << " counter name tcp_in\n"
    << "    udp dport " << udp << " counter name udp_in\n"
    << "    jump block_udp\n    jump block_tcp\n"
    << "    iifname \"lo\" accept\n"
    << "    ip daddr @tunnel_only ip saddr != " << opt_.ipv4_network
    << " counter name leak_drop drop\n"
    << "  }\n}\n";
  const std::string file = dir_ + "/rules.nft";
  WriteFile(file, s.str());
  Nft("-f " + ShellQuote(file));
}

void OcservGateway::AddTunnelOnlyAddress(const std::string& addr) const {
  gw_.AddLoAddress(addr + "/32");
  Nft("add element " + std::string(kTable) + " tunnel_only { " + addr + " }");
}

namespace {

std::pair<uint64_t, uint64_t> ParseCounter(const std::string& out) {
  static const std::regex re("packets ([0-9]+) bytes ([0-9]+)");
  std::smatch m;
  if (!std::regex_search(out, m, re)) throw RigError("nft counter not understood: " + out);
  return {std::stoull(m[1]), std::stoull(m[2])};
}

}  // namespace

uint64_t OcservGateway::TunnelOnlyDrops() const {
  return ParseCounter(Nft("list counter " + std::string(kTable) + " leak_drop")).first;
}

PortCounters OcservGateway::Counters() const {
  PortCounters c;
  std::tie(c.tcp_packets, c.tcp_bytes) =
      ParseCounter(Nft("list counter " + std::string(kTable) + " tcp_in"));
  std::tie(c.udp_packets, c.udp_bytes) =
      ParseCounter(Nft("list counter " + std::string(kTable) + " udp_in"));
  return c;
}

void OcservGateway::ResetCounters() const {
  for (const char* name : {"tcp_in", "udp_in", "leak_drop"}) {
    Nft("reset counter " + std::string(kTable) + " " + name);
  }
}

void OcservGateway::BlockUdp(bool on) const {
  const std::string t = kTable;
  Nft("flush chain " + t + " block_udp");
  if (on) Nft("add rule " + t + " block_udp udp dport " + std::to_string(opt_.udp_port) + " drop");
}

void OcservGateway::BlockTcp(bool on) const {
  const std::string t = kTable;
  Nft("flush chain " + t + " block_tcp");
  if (on) Nft("add rule " + t + " block_tcp tcp dport " + std::to_string(opt_.tcp_port) + " drop");
}

}  // namespace rig
