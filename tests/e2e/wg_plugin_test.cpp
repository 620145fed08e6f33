// The plugin's channel driving the real WireGuard tunnel against a wireguard-go peer: connect,
// then applyNetworkConfig and applyDefaultRoute change the routes of the tunnel that is up,
// pingGateway and getTunnelStats see it, disconnect takes it all away.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/ssl/ssl_tunnel.h"
#include "host/vpn_plugin.h"
#include "host/wireguard/wg_tunnel.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/method_channel.h"
#include "toolkit/method_result.h"
#include "toolkit/testing/manual_task_runner.h"
#include "rig/wg_peer.h"

namespace {

using namespace wge2e;
using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;
using WgPluginE2E = WgPeerFixture;

// One call's outcome. Each of the three replies sets done, but only success sets ok, so done
// without ok and with an empty code is the not-implemented reply.
struct Answer {
  bool done = false;
  bool ok = false;
  EncodableValue value;
  std::string code, message;
};

// The app's end of the channel on a runner this thread pumps.
class App {
 public:
  App() {
    // These callbacks report an elevated process and otherwise do nothing, so no call to them can
    // start or end a process during the test.
    VpnPlugin::Deps pluginDeps;
    pluginDeps.isElevated = [] { return true; };
    pluginDeps.relaunchElevated = [] { return false; };
    pluginDeps.terminateSoon = [] {};
    pluginDeps.startupRepair = [] {};
    plugin_ = std::make_unique<VpnPlugin>(&messenger_, std::make_unique<SslTunnel>(),
                                          std::make_unique<WgTunnel>(), pluginDeps);
    plugin_->StartStartupRepair();
  }
  // The plugin was given a pointer to messenger_, so it must go while the messenger is still
  // alive.
  ~App() { plugin_.reset(); }

  Answer Call(const std::string& method, EncodableValue args = {}) {
    // Shared with the callbacks: if Pump gives up first, a late reply still writes to a live
    // Answer and not to a dead stack frame.
    auto a = std::make_shared<Answer>();
    channel_.InvokeMethod(
        method, std::make_unique<EncodableValue>(std::move(args)),
        std::make_unique<toolkit::MethodResultFunctions>(
            [a](const EncodableValue& v) {
              a->done = a->ok = true;
              a->value = v;
            },
            [a](const std::string& c, const std::string& m, const EncodableValue&) {
              a->done = true;
              a->code = c;
              a->message = m;
            },
            [a] { a->done = true; }));
    // On a timeout the test is marked failed but goes on, and the Answer comes back with ok still
    // false, so a caller's ASSERT_TRUE(a.ok) stops there.
    EXPECT_TRUE(Pump([&] { return a->done; })) << method << " got no answer";
    return *a;
  }

  // Gives an empty string when there is no answer or the value is not text, so a comparison with a
  // status name fails without a throw.
  std::string Status() {
    Answer a = Call("getStatus");
    const auto* s = std::get_if<std::string>(&a.value);
    return s ? *s : std::string();
  }

  // done() is called after RunUntilIdle has returned, so it may itself use Call, as the waits on
  // Status() do. Such an inner call has its own 20 s limit: one begun at 19 s can hold the outer
  // wait until about 39 s.
  bool Pump(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      runner_.RunUntilIdle();
      // Tested before the deadline, so the condition is looked at at least once, even with a limit
      // of zero.
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  // Declaration order matters: the messenger takes the runner's address, and the channel and
  // plugin take the messenger's, so each is built after what it points to.
  toolkit::ManualTaskRunner runner_;
  toolkit::InProcessMessenger messenger_{&runner_};
  toolkit::MethodChannel channel_{&messenger_, VpnPlugin::kChannelName};
  std::unique_ptr<VpnPlugin> plugin_;
};

// The wireguard-go this process started (its child), by pid; 0 when there is none.
pid_t OurWireguardGo() {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Only all-digit names are processes; entries such as "self" or "meminfo" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string pid, comm, state;
    long ppid = 0;
    // A process that ended since the listing fails here and is skipped. So does a name with a
    // space: in "7 (a b) S 1" comm is "(a", state is "b)", and ppid cannot be read from "S".
    if (!(stat >> pid >> comm >> state >> ppid)) continue;
    // The parent check leaves out a wireguard-go started by some other process.
    if (comm == "(wireguard-go)" && ppid == getpid()) return static_cast<pid_t>(std::stol(pid));
  }
  return 0;
}

EncodableValue List(const std::vector<std::string>& v) {
  EncodableList l;
  for (const auto& s : v) l.emplace_back(s);
  return EncodableValue(l);
}

TEST_F(WgPluginE2E, AppliesGoToTheTunnelThatIsUp) {
  std::string client_priv = Trim(rig::ShOk("wg genkey"));
  // The peer must know the client's public key before the connect. Trim removes the newline after
  // the key, which would otherwise split the echo command in two.
  AllowClient(Trim(rig::ShOk("echo " + client_priv + " | wg pubkey")));
  const WgConfig c = Config(client_priv);
  const std::string far_live = far_.first, peer_inner = inner_.first;
  rig::InNetnsOptions opt;
  opt.limit = std::chrono::seconds(120);
  ASSERT_TRUE(rig::InNetns(*client_, [&] {
    const std::string routes_before = Out({"ip", "-4", "route", "show", "table", "main"});
    // Lives inside the lambda, so the plugin and its tunnel work in the client namespace and are
    // destroyed before resolv.conf is compared at the end.
    App app;
    EncodableMap connect{{"protocol", EncodableValue(std::string("wireguard"))},
                         {"server", EncodableValue(c.server)},
                         {"port", EncodableValue(int32_t{c.port})},
                         {"serverPublicKey", EncodableValue(c.serverPublicKey)},
                         {"clientPrivateKey", EncodableValue(c.clientPrivateKey)},
                         {"clientIpAddress", EncodableValue(c.clientIpAddress)},
                         {"dnsServers", List(c.dnsServers)},
                         {"routes", List(c.routes)},
                         {"splitRouting", EncodableValue(true)}};
    Answer a = app.Call("connect", EncodableValue(connect));
    ASSERT_TRUE(a.ok) << a.code << " " << a.message;
    ASSERT_TRUE(app.Pump([&] { return app.Status() == "connected"; }));
    EXPECT_TRUE(Ok({"ping", "-c", "2", "-i", "0.2", "-W", "2", far_live}));

    auto on_tunnel = [] { return Lines(Out({"ip", "-4", "route", "show", "dev", "DravikVPN"})); };
    // Two /1 routes cover all of IPv4 and win over a /0 by longest prefix, so the physical default
    // route can stay in place.
    const std::vector<std::string> halves = {"0.0.0.0/1 proto static scope link metric 5",
                                             "128.0.0.0/1 proto static scope link metric 5"};
    a = app.Call("applyNetworkConfig",
                 EncodableValue(EncodableMap{{"dnsServers", List(c.dnsServers)},
                                             {"routes", List({})},
                                             {"splitRouting", EncodableValue(false)}}));
    ASSERT_TRUE(a.ok) << a.code << " " << a.message;
    EXPECT_EQ(on_tunnel(), halves);
    EXPECT_TRUE(Ok({"ping", "-c", "2", "-i", "0.2", "-W", "2", far_live}));

    a = app.Call("applyNetworkConfig",
                 EncodableValue(EncodableMap{{"dnsServers", List(c.dnsServers)},
                                             {"routes", List({c.routes[1]})},
                                             {"splitRouting", EncodableValue(true)}}));
    ASSERT_TRUE(a.ok) << a.code << " " << a.message;
    // The new list replaces the halves. The extra line is the host route to the DNS server, which
    // split mode adds beside the given routes.
    EXPECT_EQ(on_tunnel(), Sorted({c.routes[1] + " proto static scope link metric 5",
                                   peer_inner + " proto static scope link metric 5"}));

    a = app.Call("applyDefaultRoute");
    ASSERT_TRUE(a.ok) << a.code << " " << a.message;
    // Unlike applyNetworkConfig, this call adds to what is there: the two split routes stay and
    // the halves join them.
    EXPECT_EQ(on_tunnel(), Sorted({c.routes[1] + " proto static scope link metric 5",
                                   peer_inner + " proto static scope link metric 5", halves[0],
                                   halves[1]}));

    a = app.Call("pingGateway", EncodableValue(EncodableMap{{"gatewayIp", EncodableValue(peer_inner)}}));
    // The && keeps std::get from throwing on an error answer, whose value holds no bool.
    EXPECT_TRUE(a.ok && std::get<bool>(a.value));
    a = app.Call("getTunnelStats");
    // Refers into a.value, so it must not be used after a is assigned again.
    const auto& stats = std::get<EncodableMap>(a.value);
    EXPECT_GT(std::get<int64_t>(stats.at("rxBytes")), 0);

    a = app.Call("disconnect");
    ASSERT_TRUE(app.Pump([&] { return app.Status() == "disconnected"; }));
    // Routes are compared only once the adapter is gone, since the kernel drops a device's routes
    // along with it.
    ASSERT_TRUE(app.Pump([&] { return !Ok({"ip", "link", "show", "DravikVPN"}); }));
    EXPECT_EQ(Out({"ip", "-4", "route", "show", "table", "main"}), routes_before);
  }, opt));
  EXPECT_EQ(ReadFile(client_->EtcDir() + "/resolv.conf"), kResolvConf);
}

// wireguard-go dies under a connected tunnel: the app's next poll reads "disconnected" with
// the reason, and what the tunnel had changed is given back.
TEST_F(WgPluginE2E, AWireguardGoThatDiesReadsAsDisconnectedWithItsReason) {
  std::string client_priv = Trim(rig::ShOk("wg genkey"));
  AllowClient(Trim(rig::ShOk("echo " + client_priv + " | wg pubkey")));
  const WgConfig c = Config(client_priv);
  rig::InNetnsOptions opt;
  opt.limit = std::chrono::seconds(90);
  ASSERT_TRUE(rig::InNetns(*client_, [&] {
    const std::string routes_before = Out({"ip", "-4", "route", "show", "table", "main"});
    App app;
    EncodableMap connect{{"protocol", EncodableValue(std::string("wireguard"))},
                         {"server", EncodableValue(c.server)},
                         {"port", EncodableValue(int32_t{c.port})},
                         {"serverPublicKey", EncodableValue(c.serverPublicKey)},
                         {"clientPrivateKey", EncodableValue(c.clientPrivateKey)},
                         {"clientIpAddress", EncodableValue(c.clientIpAddress)},
                         {"dnsServers", List(c.dnsServers)},
                         {"routes", List(c.routes)},
                         {"splitRouting", EncodableValue(true)}};
    Answer a = app.Call("connect", EncodableValue(connect));
    ASSERT_TRUE(a.ok) << a.code << " " << a.message;
    // Read once, without waiting: when connect is answered the status must already be "connected".
    ASSERT_EQ(app.Status(), "connected");
    const pid_t wg = OurWireguardGo();
    // Must stop the test when nothing was found: kill with pid 0 would signal the test's whole
    // process group.
    ASSERT_GT(wg, 0);
    // SIGKILL cannot be caught, so wireguard-go gets no chance to tidy up after itself.
    kill(wg, SIGKILL);
    ASSERT_TRUE(app.Pump([&] { return app.Status() == "disconnected"; }));
    a = app.Call("getLastError");
    EXPECT_EQ(std::get<std::string>(a.value), WgTunnel::kAdapterEndedText);
    // Waited for, because the status may change before the routes are back. The text after << is a
    // fresh reading, taken only on failure.
    EXPECT_TRUE(app.Pump([&] {
      return Out({"ip", "-4", "route", "show", "table", "main"}) == routes_before;
    })) << Out({"ip", "-4", "route", "show", "table", "main"});
    // Asked again to show that neither the first reading nor the clean-up clears or replaces the
    // reason.
    a = app.Call("getLastError");
    EXPECT_EQ(std::get<std::string>(a.value), WgTunnel::kAdapterEndedText);
  }, opt));
  EXPECT_EQ(ReadFile(client_->EtcDir() + "/resolv.conf"), kResolvConf);
}

}  // namespace
