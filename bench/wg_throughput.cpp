// Throughput of one TCP stream through our WireGuard tunnel (WgTunnel driving wireguard-go)
// against the same wireguard-go set up by `wg` alone, to the same peer, in one run, printed
// as a ratio. Needs root: everything runs in network namespaces of its own.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "host/wireguard/wg_tunnel.h"
#include "rig/rig.h"
#include "rig/wg_peer.h"

namespace {

using namespace std::chrono_literals;
constexpr int kSeconds = 5;

// Takes the rate the receiver counted, so data still queued at the sender when the stream ends is
// left out. A bits_per_second of 2.5e9 comes back as 2.5.
double Gbps(const rig::CmdResult& r) {
  if (!r.ok()) throw rig::RigError("iperf3 failed: " + r.output);
  return nlohmann::json::parse(r.output)["end"]["sum_received"]["bits_per_second"].get<double>() /
         1e9;
}

}  // namespace

int main() {
  if (!rig::IsRoot()) {
    std::fprintf(stderr, "needs root for network namespaces\n");
    // Exit code 2 tells a run without root from a failed measurement, which returns 1.
    return 2;
  }
  try {
    wge2e::WgPeerSide side;
    side.Start();
    const std::string client_priv = wge2e::Trim(rig::ShOk("wg genkey"));
    side.AllowClient(wge2e::Trim(rig::ShOk("echo " + client_priv + " | wg pubkey")));
    const std::string target = side.far_.first;
    // One iperf3 server serves both measurements, so the two figures differ only on the client's
    // side.
    rig::Peer iperf(*side.server_, {"iperf3", "-s", "-B", target});
    if (!rig::WaitTcpPort(*side.server_, 5201)) throw rig::RigError("iperf3 server did not start");
    const std::string iperf_client = "iperf3 -c " + target + " -t " + std::to_string(kSeconds) + " -J";

    const WgConfig config = side.Config(client_priv);
    rig::InNetnsOptions opt;
    opt.limit = 120s;
    rig::ChildResult r = rig::RunInNetns(*side.client_, [&] {
      WgTunnel tunnel;
      std::string err;
      if (!tunnel.Connect(config, &err)) throw rig::RigError("connect: " + err);
      // The rate leaves the namespace run as text with six decimals, 2.5 as "2.500000", and is
      // parsed back from the last note.
      rig::Note(std::to_string(Gbps(rig::Sh(iperf_client, 60s))));
      // The second tunnel uses the same key and inner address, so this one has to be down before
      // that starts: a WireGuard peer keeps a single current endpoint per key.
      tunnel.Disconnect(&err);
    }, opt);
    if (!r.ok || r.notes.empty()) throw rig::RigError("our tunnel: " + r.Summary());
    const double ours = std::stod(r.notes.back());

    // The same client key and address on a wireguard-go that only `wg` and `ip` configure.
    const std::string name = "wgr" + std::to_string(getpid() % 1000000);
    rig::Peer plain(*side.client_, {"wireguard-go", "-f", name});
    // `wg set` configures wireguard-go through this socket and would fail before it exists.
    if (!rig::WaitFile("/var/run/wireguard/" + name + ".sock")) throw rig::RigError("wireguard-go");
    const std::string key = rig::LogDir() + "/" + name + ".key";
    rig::ShOk("umask 077 && echo " + client_priv + " > " + key);
    // The allowed-ips must cover the far network as well as the inner one, or WireGuard would not
    // carry packets to the iperf3 target. The route comes last because it needs the interface up.
    side.client_->ShOk("wg set " + name + " private-key " + key + " peer " + side.server_pub_ +
                       " endpoint " + side.link_->addr_b + ":51820 persistent-keepalive 25" +
                       " allowed-ips " + side.inner_.network + "/30," + side.far_.network +
                       "/30 && ip addr add " + side.inner_.second + "/32 dev " + name +
                       " && ip link set " + name + " mtu 1380 up && ip route add " +
                       side.far_.network + "/30 dev " + name);
    std::remove(key.c_str());
    const double plain_gbps = Gbps(side.client_->Sh(iperf_client, 60s));
    plain.Stop();

    std::printf("one TCP stream, %d s each, MTU 1380\n", kSeconds);
    std::printf("  WgTunnel over wireguard-go : %6.2f Gbit/s\n", ours);
    std::printf("  wireguard-go set by wg     : %6.2f Gbit/s\n", plain_gbps);
    std::printf("  ratio ours / plain         : %6.2f\n", plain_gbps > 0 ? ours / plain_gbps : 0.0);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    return 1;
  }
}
