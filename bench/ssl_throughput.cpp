// Throughput of one TCP stream through the SSL tunnel to ocserv, over DTLS (PSK) and over
// CSTP/TLS (UDP blocked at the gateway), against the raw veth path and a raw TLS stream over
// the same veth: five rounds of all four in turn (so a busy machine slows each alike), the
// median of each printed with their ratios. Needs root: everything runs in network namespaces
// of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "host/ssl/ssl_tunnel.h"
#include "rig/ocserv_gateway.h"
#include "rig/rig.h"

namespace {

using namespace std::chrono_literals;
constexpr int kSeconds = 4;
constexpr int kRounds = 5;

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

double IperfGbps(const std::string& ip) {
  rig::CmdResult r = rig::Run({"iperf3", "-c", ip, "-t", std::to_string(kSeconds), "-J"}, 60s);
  if (!r.ok()) throw rig::RigError("iperf3 to " + ip + " failed: " + r.output);
  auto j = nlohmann::json::parse(r.output);
  return j["end"]["sum_received"]["bits_per_second"].get<double>() / 1e9;
}

// A TLS sink on ip:port inside the gateway's namespace (a thread may join another network
// namespace on its own), and a client that writes to it for kSeconds.
double RawTlsGbps(const std::string& gwNs, const std::string& ip, const std::string& cert,
                  const std::string& key) {
  std::atomic<bool> listening{false};
  std::atomic<uint64_t> bytes{0};
  double seconds = 0;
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
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds);
      while (std::chrono::steady_clock::now() < end) {
        if (SSL_write(ssl, buf, sizeof buf) <= 0) break;
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  ::shutdown(fd, SHUT_WR);
  server.join();
  ::close(fd);
  return seconds > 0 ? bytes * 8 / seconds / 1e9 : 0;
}

}  // namespace

int main() {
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

    rig::InNetnsOptions opt;
    opt.limit = 600s;
    rig::ChildResult r = rig::RunInNetns(client, [&] {
      std::vector<double> veth, tls, tunnel, dtls;
      SslConfig c;
      c.server = gw.host();
      c.routes = {rig::kInsideNet};
      for (int round = 0; round < kRounds; ++round) {
        veth.push_back(IperfGbps(link.addr_b));
        tls.push_back(RawTlsGbps(gwns.name(), link.addr_b, gw.pki().cert_pem, gw.pki().key_pem));
        std::string err;
        {
          gw.BlockUdpIn(false);
          SslTunnel t;
          c.sessionCookie = gw.LoginCookie();
          if (!t.Connect(c, &err)) throw rig::RigError("connect failed: " + err);
          if (!rig::WaitUntil([&] { return t.DataTransport() == Transport::kUdp; }, 20s))
            throw rig::RigError("no DTLS upgrade");
          dtls.push_back(IperfGbps(rig::kInsideHost));
          t.Disconnect(nullptr);
        }
        // The same tunnel held on CSTP/TLS: the gateway drops its DTLS port.
        gw.BlockUdpIn(true);
        SslTunnel t;
        c.sessionCookie = gw.LoginCookie();
        if (!t.Connect(c, &err)) throw rig::RigError("connect failed: " + err);
        tunnel.push_back(IperfGbps(rig::kInsideHost));
        if (t.DataTransport() != Transport::kTcp) throw rig::RigError("the TLS row left TLS");
        t.Disconnect(nullptr);
      }
      const double mv = Median(veth), mt = Median(tls), mc = Median(tunnel), md = Median(dtls);
      char line[1024];
      std::snprintf(line, sizeof line,
                    "one TCP stream, %d s each, median of %d rounds: veth %.2f Gbit/s, raw TLS "
                    "%.2f Gbit/s, SSL tunnel (CSTP/TLS) %.3f Gbit/s, SSL tunnel (DTLS PSK) %.3f "
                    "Gbit/s; tunnel-TLS/raw-TLS %.3f, DTLS/raw-TLS %.3f, tunnel/veth %.3f, "
                    "TLS/veth %.3f, DTLS/veth %.3f, DTLS/tunnel-TLS %.3f",
                    kSeconds, kRounds, mv, mt, mc, md, mt > 0 ? mc / mt : 0, mt > 0 ? md / mt : 0,
                    mc / mv, mt / mv, md / mv, mc > 0 ? md / mc : 0);
      rig::Note(line);
      rig::Note("rounds (Gbit/s): veth [" + List(veth) + "], raw TLS [" + List(tls) +
                "], CSTP/TLS [" + List(tunnel) + "], DTLS [" + List(dtls) + "]");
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
