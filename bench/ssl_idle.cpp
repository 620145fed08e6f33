// The idle SSL tunnel, over DTLS (PSK) and over CSTP/TLS: what a ping through the tunnel adds
// to the veth's round trip (medians of one run, side by side), and how much of a core the
// connected host uses while nothing flows. Needs root: everything runs in network namespaces
// of its own.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host/ssl/ssl_tunnel.h"
#include "rig/ocserv_gateway.h"
#include "rig/rig.h"

namespace {

using namespace std::chrono_literals;
constexpr int kPings = 60;
constexpr auto kIdle = 10s;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Round trips in ms of kPings echoes, one every 50 ms.
std::vector<double> PingMs(const std::string& ip) {
  rig::CmdResult r =
      rig::Run({"ping", "-n", "-c", std::to_string(kPings), "-i", "0.05", "-W", "1", ip}, 60s);
  std::vector<double> out;
  size_t at = 0;
  while ((at = r.output.find("time=", at)) != std::string::npos) {
    at += 5;
    out.push_back(std::stod(r.output.substr(at)));
  }
  if (out.size() < kPings / 2) throw rig::RigError("ping to " + ip + " failed: " + r.output);
  return out;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Percent of one core this process (the connected tunnel and nothing else) uses over kIdle.
double IdleCpuPercent() {
  const double before = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kIdle);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return 100.0 * (CpuSeconds() - before) / wall;
}

}  // namespace

int main() {
  if (!rig::IsRoot()) {
    std::fprintf(stderr, "bench ssl_idle: needs root for network namespaces\n");
    return 1;
  }
  try {
    rig::Netns client("sslic"), gwns("sslig");
    rig::Veth link(client, gwns, "uplink0", "down0");
    client.SetDefaultRoute(link.addr_b);
    rig::OcservOptions o = rig::SplitTunnelOptions(link.addr_b);
    o.dtls = rig::DtlsMode::kPsk;
    rig::OcservGateway gw(gwns, o);
    gw.AddTunnelOnlyAddress(rig::kInsideHost);
    client.InstallTrustStore(gw.ca_pem());

    rig::InNetnsOptions opt;
    opt.limit = 180s;
    rig::ChildResult r = rig::RunInNetns(client, [&] {
      SslConfig c;
      c.server = gw.host();
      c.routes = {rig::kInsideNet};
      for (const bool overDtls : {true, false}) {
        gw.BlockUdpIn(!overDtls);
        SslTunnel t;
        std::string err;
        c.sessionCookie = gw.LoginCookie();
        if (!t.Connect(c, &err)) throw rig::RigError("connect failed: " + err);
        const Transport want = overDtls ? Transport::kUdp : Transport::kTcp;
        if (!rig::WaitUntil([&] { return t.DataTransport() == want; }, 20s))
          throw rig::RigError("the tunnel is not on " + std::string(TransportText(want)));
        const double cpu = IdleCpuPercent();
        const double veth = Median(PingMs(link.addr_b));
        const double tunnel = Median(PingMs(rig::kInsideHost));
        char line[512];
        std::snprintf(line, sizeof line,
                      "%s: ping median veth %.3f ms, through the tunnel %.3f ms (adds %.3f ms); "
                      "connected and idle for %lld s: %.2f %% of a core",
                      overDtls ? "DTLS PSK" : "CSTP/TLS", veth, tunnel, tunnel - veth,
                      static_cast<long long>(kIdle.count()), cpu);
        rig::Note(line);
        t.Disconnect(nullptr);
      }
    }, opt);
    for (const std::string& n : r.notes) std::printf("%s\n", n.c_str());
    if (!r.ok) {
      std::fprintf(stderr, "%s\n", r.Summary().c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench ssl_idle: %s\n", e.what());
    return 1;
  }
  return 0;
}
