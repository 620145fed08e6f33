// Throughput of one TCP stream through the SSL tunnel to ocserv, over DTLS (PSK) and over
// CSTP/TLS (UDP blocked at the gateway), against the raw veth path and a raw TLS stream over
// the same veth, and the client's processor time per gigabit (user + system time of the
// process that carries the stream, over the stream, divided by the bits moved) of the tunnel
// beside the raw TLS stream's and wireguard-go's for the rig's WireGuard tunnel. The tunnel
// also carries a stream from the gateway's side (download), which the adapter's joined writes
// carry. Five rounds (or argv[1]) of all of them in turn (so a busy machine slows each alike),
// the median of each printed with their ratios. Needs root: everything runs in network
// namespaces of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "host/ssl/ssl_tunnel.h"
#include "rig/ocserv_gateway.h"
#include "rig/rig.h"
#include "rig/wg_peer.h"

namespace {

using namespace std::chrono_literals;
constexpr int kSeconds = 4;
constexpr int kDefaultRounds = 5;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string List(const std::vector<double>& v) {
  std::string out;
  char b[32];
  for (double x : v) {
    std::snprintf(b, sizeof b, "%s%.3f", out.empty() ? "" : " ", x);
    out += b;
  }
  return out;
}

// One stream's rate and what it cost the client's side.
struct Stream {
  double gbps = 0;
  double bits = 0;
  double cpu_seconds = 0;
  double retransmits = 0;  // the sender's, as iperf3 reports them
  double CorePerGbit() const { return bits > 0 ? cpu_seconds / (bits / 1e9) : 0; }
};

double Seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

double UsageSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return Seconds(u.ru_utime) + Seconds(u.ru_stime);
}

// User plus system time of another process, all its threads, from /proc.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t end = text.rfind(')');
  if (end == std::string::npos) throw rig::RigError("no /proc stat of " + std::to_string(pid));
  std::istringstream rest(text.substr(end + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// iperf3 to ip for kSeconds (from ip when `download`); `cpu` reads the processor time of
// whatever carries the stream.
Stream Iperf(const std::vector<std::string>& prefix, const std::string& ip,
             const std::function<double()>& cpu, bool download = false) {
  std::vector<std::string> argv = prefix;
  for (const char* a : {"iperf3", "-c"}) argv.push_back(a);
  argv.insert(argv.end(), {ip, "-t", std::to_string(kSeconds), "-J"});
  if (download) argv.push_back("-R");
  const double before = cpu ? cpu() : 0;
  rig::CmdResult r = rig::Run(argv, 60s);
  const double after = cpu ? cpu() : 0;
  if (!r.ok()) throw rig::RigError("iperf3 to " + ip + " failed: " + r.output);
  auto j = nlohmann::json::parse(r.output);
  Stream s;
  s.gbps = j["end"]["sum_received"]["bits_per_second"].get<double>() / 1e9;
  s.bits = j["end"]["sum_received"]["bytes"].get<double>() * 8;
  s.cpu_seconds = after - before;
  s.retransmits = j["end"]["sum_sent"].value("retransmits", 0.0);
  return s;
}

double IperfGbps(const std::string& ip) { return Iperf({}, ip, nullptr).gbps; }

// The tunnel runs in this process; iperf3 is a process of its own and not counted.
Stream TunnelStream(const std::string& ip, bool download = false) {
  return Iperf({}, ip, [] { return UsageSeconds(RUSAGE_SELF); }, download);
}

// A TLS sink on ip:port inside the gateway's namespace (a thread may join another network
// namespace on its own), and a client that writes to it for kSeconds.
Stream RawTls(const std::string& gwNs, const std::string& ip, const std::string& cert,
              const std::string& key) {
  std::atomic<bool> listening{false};
  std::atomic<uint64_t> bytes{0};
  double seconds = 0, cpu = 0;
  std::thread server([&] {
    int nsfd = ::open(("/var/run/netns/" + gwNs).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) return;
    ::close(nsfd);
    int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(4433);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0) return;
    listening = true;
    int fd = ::accept(ls, nullptr, nullptr);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      static char buf[65536];
      auto start = std::chrono::steady_clock::now();
      for (;;) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        bytes += static_cast<uint64_t>(n);
      }
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    ::close(ls);
  });
  while (!listening) std::this_thread::sleep_for(10ms);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(4433);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      static char buf[16384] = {};
      // Only this thread's time: the sink runs in the same process.
      const double before = UsageSeconds(RUSAGE_THREAD);
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds);
      while (std::chrono::steady_clock::now() < end) {
        if (SSL_write(ssl, buf, sizeof buf) <= 0) break;
      }
      cpu = UsageSeconds(RUSAGE_THREAD) - before;
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  ::shutdown(fd, SHUT_WR);
  server.join();
  ::close(fd);
  Stream s;
  s.bits = static_cast<double>(bytes) * 8;
  s.gbps = seconds > 0 ? s.bits / seconds / 1e9 : 0;
  s.cpu_seconds = cpu;
  return s;
}

// The rig's WireGuard tunnel: wireguard-go on both ends, the client's set up by `wg` alone,
// as the WireGuard tests' peer side makes it.
struct WireGuardRow {
  wge2e::WgPeerSide side;
  std::unique_ptr<rig::Peer> client;
  std::unique_ptr<rig::Peer> iperf;

  WireGuardRow() {
    side.Start();
    const std::string priv = wge2e::Trim(rig::ShOk("wg genkey"));
    side.AllowClient(wge2e::Trim(rig::ShOk("echo " + priv + " | wg pubkey")));
    iperf = std::make_unique<rig::Peer>(*side.server_,
                                        std::vector<std::string>{"iperf3", "-s", "-B", Target()});
    if (!rig::WaitTcpPort(*side.server_, 5201)) throw rig::RigError("iperf3 server did not start");
    const std::string name = "wgb" + std::to_string(getpid() % 1000000);
    client = std::make_unique<rig::Peer>(*side.client_,
                                         std::vector<std::string>{"wireguard-go", "-f", name});
    if (!rig::WaitFile("/var/run/wireguard/" + name + ".sock")) throw rig::RigError("wireguard-go");
    const std::string key = rig::LogDir() + "/" + name + ".key";
    rig::ShOk("umask 077 && echo " + priv + " > " + key);
    side.client_->ShOk("wg set " + name + " private-key " + key + " peer " + side.server_pub_ +
                       " endpoint " + side.link_->addr_b + ":51820 allowed-ips " +
                       side.inner_.network + "/30," + side.far_.network + "/30 && ip addr add " +
                       side.inner_.second + "/32 dev " + name + " && ip link set " + name +
                       " mtu 1380 up && ip route add " + side.far_.network + "/30 dev " + name);
    std::remove(key.c_str());
  }
  ~WireGuardRow() {
    if (client) client->Stop();
    if (iperf) iperf->Stop();
  }
  std::string Target() const { return side.far_.first; }
  // Runs from any namespace: iperf3 goes through `ip netns exec` into the client's.
  Stream Measure() {
    const pid_t pid = client->pid();
    return Iperf({"ip", "netns", "exec", side.client_->name()}, Target(),
                 [pid] { return ProcessCpuSeconds(pid); });
  }
};

struct Row {
  std::vector<double> gbps, core, retransmits;
  void Add(const Stream& s) {
    gbps.push_back(s.gbps);
    core.push_back(s.CorePerGbit());
    retransmits.push_back(s.retransmits);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRounds;
  if (!rig::IsRoot()) {
    std::fprintf(stderr, "bench ssl_throughput: needs root for network namespaces\n");
    return 1;
  }
  try {
    rig::Netns client("sslbc"), gwns("sslbg");
    rig::Veth link(client, gwns, "uplink0", "down0");
    client.SetDefaultRoute(link.addr_b);
    rig::OcservOptions o = rig::SplitTunnelOptions(link.addr_b);
    o.dtls = rig::DtlsMode::kPsk;
    rig::OcservGateway gw(gwns, o);
    gw.AddTunnelOnlyAddress(rig::kInsideHost);
    client.InstallTrustStore(gw.ca_pem());
    rig::Peer iperf(gwns, {"iperf3", "-s"});
    if (!rig::WaitTcpPort(gwns, 5201)) throw rig::RigError("iperf3 server did not start");

    WireGuardRow wg;

    rig::InNetnsOptions opt;
    opt.limit = 1200s;
    rig::ChildResult r = rig::RunInNetns(client, [&] {
      std::vector<double> veth;
      Row tls, tunnel, dtls, wireguard, tunnelDown, dtlsDown;
      SslConfig c;
      c.server = gw.host();
      c.routes = {rig::kInsideNet};
      for (int round = 0; round < rounds; ++round) {
        veth.push_back(IperfGbps(link.addr_b));
        tls.Add(RawTls(gwns.name(), link.addr_b, gw.pki().cert_pem, gw.pki().key_pem));
        std::string err;
        {
          gw.BlockUdpIn(false);
          SslTunnel t;
          c.sessionCookie = gw.LoginCookie();
          if (!t.Connect(c, &err)) throw rig::RigError("connect failed: " + err);
          if (!rig::WaitUntil([&] { return t.DataTransport() == Transport::kUdp; }, 20s))
            throw rig::RigError("no DTLS upgrade");
          dtls.Add(TunnelStream(rig::kInsideHost));
          dtlsDown.Add(TunnelStream(rig::kInsideHost, true));
          if (t.DataTransport() != Transport::kUdp) throw rig::RigError("the DTLS row left DTLS");
          t.Disconnect(nullptr);
        }
        {
          // The same tunnel held on CSTP/TLS: the gateway drops its DTLS port.
          gw.BlockUdpIn(true);
          SslTunnel t;
          c.sessionCookie = gw.LoginCookie();
          if (!t.Connect(c, &err)) throw rig::RigError("connect failed: " + err);
          tunnel.Add(TunnelStream(rig::kInsideHost));
          tunnelDown.Add(TunnelStream(rig::kInsideHost, true));
          if (t.DataTransport() != Transport::kTcp) throw rig::RigError("the TLS row left TLS");
          t.Disconnect(nullptr);
        }
        wireguard.Add(wg.Measure());
      }
      const double mv = Median(veth), mt = Median(tls.gbps), mc = Median(tunnel.gbps),
                   md = Median(dtls.gbps), mw = Median(wireguard.gbps);
      char line[1024];
      std::snprintf(line, sizeof line,
                    "one TCP stream, %d s each, median of %d rounds: veth %.2f Gbit/s, raw TLS "
                    "%.2f Gbit/s, SSL tunnel (CSTP/TLS) %.3f Gbit/s, SSL tunnel (DTLS PSK) %.3f "
                    "Gbit/s, wireguard-go %.3f Gbit/s; tunnel-TLS/raw-TLS %.3f, DTLS/raw-TLS "
                    "%.3f, tunnel/veth %.3f, TLS/veth %.3f, DTLS/veth %.3f, DTLS/tunnel-TLS %.3f",
                    kSeconds, rounds, mv, mt, mc, md, mw, mt > 0 ? mc / mt : 0,
                    mt > 0 ? md / mt : 0, mc / mv, mt / mv, md / mv, mc > 0 ? md / mc : 0);
      rig::Note(line);
      const double ct = Median(tls.core), cc = Median(tunnel.core), cd = Median(dtls.core),
                   cw = Median(wireguard.core);
      std::snprintf(line, sizeof line,
                    "client processor time, core-seconds per Gbit, median of %d rounds: raw TLS "
                    "%.3f, SSL tunnel (CSTP/TLS) %.3f, SSL tunnel (DTLS PSK) %.3f, wireguard-go "
                    "%.3f; tunnel-TLS/raw-TLS %.2f, DTLS/raw-TLS %.2f, tunnel-TLS/wireguard-go "
                    "%.2f, DTLS/wireguard-go %.2f",
                    rounds, ct, cc, cd, cw, ct > 0 ? cc / ct : 0, ct > 0 ? cd / ct : 0,
                    cw > 0 ? cc / cw : 0, cw > 0 ? cd / cw : 0);
      rig::Note(line);
      std::snprintf(line, sizeof line,
                    "download (gateway to client), median of %d rounds: SSL tunnel (CSTP/TLS) "
                    "%.3f Gbit/s, %.3f core-s/Gbit; SSL tunnel (DTLS PSK) %.3f Gbit/s, %.3f "
                    "core-s/Gbit",
                    rounds, Median(tunnelDown.gbps), Median(tunnelDown.core),
                    Median(dtlsDown.gbps), Median(dtlsDown.core));
      rig::Note(line);
      rig::Note("rounds (Gbit/s): veth [" + List(veth) + "], raw TLS [" + List(tls.gbps) +
                "], CSTP/TLS [" + List(tunnel.gbps) + "], DTLS [" + List(dtls.gbps) +
                "], wireguard-go [" + List(wireguard.gbps) + "]");
      rig::Note("rounds (core-s/Gbit): raw TLS [" + List(tls.core) + "], CSTP/TLS [" +
                List(tunnel.core) + "], DTLS [" + List(dtls.core) + "], wireguard-go [" +
                List(wireguard.core) + "]");
      rig::Note("rounds, download: CSTP/TLS Gbit/s [" + List(tunnelDown.gbps) + "] core-s/Gbit [" +
                List(tunnelDown.core) + "], DTLS Gbit/s [" + List(dtlsDown.gbps) +
                "] core-s/Gbit [" + List(dtlsDown.core) + "]");
      rig::Note("rounds, sender's retransmits: CSTP/TLS up [" + List(tunnel.retransmits) +
                "] down [" + List(tunnelDown.retransmits) + "], DTLS up [" +
                List(dtls.retransmits) + "] down [" + List(dtlsDown.retransmits) + "]");
    }, opt);
    for (const std::string& n : r.notes) std::printf("%s\n", n.c_str());
    if (!r.ok) {
      std::fprintf(stderr, "%s\n", r.Summary().c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench ssl_throughput: %s\n", e.what());
    return 1;
  }
  return 0;
}
