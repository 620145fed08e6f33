// The app's channel client on the host's real VpnPlugin over the in-process messenger, as the
// host wires them: the status poll follows the plugin, connect brings the SSL tunnel up to
// ocserv in the namespaces with the cookie of the test's own login, transport and statistics
// are read, a full-tunnel network configuration is applied, and disconnect leaves routes and
// resolv.conf as they were.
#include <net/if.h>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QTest>
#include <memory>
#include <optional>

#include "app/core/services/platform_vpn_service.h"
#include "rig/in_process_host.h"
#include "rig/ocserv_gateway.h"
#include "rig/rig.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kAppliedResolver = "198.19.100.54";

std::string Routes() { return rig::Run({"ip", "-4", "route", "show", "table", "main"}).output; }
std::string OnTunnel() { return rig::Run({"ip", "-4", "route", "show", "dev", "DravikSSL"}).output; }
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}
bool Ping(const std::string& ip) { return rig::Run({"ping", "-c", "1", "-W", "2", ip}, 10s).ok(); }

// The test's own login, run by the service in its worker thread with what it derived from the
// node: host, port and path.
QCoro::Task<std::optional<QString>> OwnLogin(rig::LoginRequest req) {
  rig::LoginResult r = rig::OcservLogin(req);
  if (!r.ok()) {
    rig::Note("login failed: " + r.error);
    co_return std::nullopt;
  }
  co_return QString::fromStdString(r.cookie);
}

QCoro::Task<std::optional<QString>> NoStoredKey() { co_return std::nullopt; }

struct Done {
  bool done = false;
  QString error;
};

QCoro::Task<void> Track(QCoro::Task<void> task, std::shared_ptr<Done> out) {
  try {
    co_await std::move(task);
  } catch (const ChannelError& e) {
    out->error = e.text();
  } catch (const ChannelFormatError& e) {
    out->error = e.message();
  }
  out->done = true;
}

template <typename T>
QCoro::Task<void> Keep(QCoro::Task<T> task, std::shared_ptr<std::optional<T>> out) {
  *out = co_await std::move(task);
}

// Waits on the event loop for an operation of the service; "" when it succeeded.
std::string Await(QCoro::Task<void> task, std::chrono::seconds limit = 60s) {
  auto out = std::make_shared<Done>();
  Track(std::move(task), out);
  if (!QTest::qWaitFor([&] { return out->done; }, int(limit.count() * 1000))) return "no answer";
  return out->error.toStdString();
}

template <typename T>
std::optional<T> Value(QCoro::Task<T> task) {
  auto out = std::make_shared<std::optional<T>>();
  Keep(std::move(task), out);
  EXPECT_TRUE(QTest::qWaitFor([&] { return out->has_value(); }, 10000));
  return *out;
}

TEST(AppVpnServiceE2E, ConnectsTheSslTunnelThroughThePluginAndLeavesNothingBehind) {
  TBQ_REQUIRE_ROOT();
  rig::Netns client("appvpnc"), gwns("appvpng");
  rig::Veth link(client, gwns, "uplink0", "down0");
  client.SetDefaultRoute(link.addr_b);
  client.WriteEtcFile("resolv.conf", "nameserver 192.0.2.53\n");
  rig::OcservGateway gw(gwns, rig::SplitTunnelOptions(link.addr_b));
  gw.AddTunnelOnlyAddress(rig::kInsideHost);
  client.InstallTrustStore(gw.ca_pem());
  const rig::LoginRequest login = gw.LoginRequestFor();

  rig::InNetnsOptions opt;
  opt.limit = 120s;
  ASSERT_TRUE(rig::InNetns(client, [&] {
    const std::string routesBefore = Routes();
    const std::string resolvBefore = rig::ReadFile("/etc/resolv.conf");
    ASSERT_FALSE(Ping(rig::kInsideHost)) << "reachable without the tunnel";
    gw.ResetCounters();  // that probe was the one packet allowed around the tunnel

    rig::InProcessHost host;

    PlatformVpnService::Deps deps;
    deps.readSecure = [](QString) { return NoStoredKey(); };
    deps.gatewayLogin = [login](QString host, int port, QString path, QString user,
                                QString password) {
      rig::LoginRequest req = login;
      req.host = host.toStdString();
      req.port = static_cast<uint16_t>(port);
      req.path = path.isEmpty() ? "/" : path.toStdString();
      req.user = user.toStdString();
      req.password = password.toStdString();
      return OwnLogin(req);
    };
    PlatformVpnService vpn(&host.messenger, deps);
    std::vector<VpnStatus> seen;
    QObject::connect(&vpn, &VpnService::statusStream, [&](VpnStatus s) { seen.push_back(s); });
    auto waitFor = [&](VpnStatus s) {
      return QTest::qWaitFor([&] { return !seen.empty() && seen.back() == s; }, 20000);
    };
    ASSERT_TRUE(waitFor(VpnStatus::disconnected));
    EXPECT_EQ(Value(vpn.isElevated()), std::optional<bool>(true));

    ZuNode node;
    node.name = "gateway";
    node.url = QString::fromStdString("https://" + gw.host());
    node.port = gw.tcp_port();
    node.protocol = VpnProtocol::ssl;
    ASSERT_EQ(Await(vpn.connect(node, VpnProtocol::ssl, QString::fromStdString(gw.options().user),
                                QString::fromStdString(gw.options().password),
                                {rig::kInsideNet}, true)),
              "");
    ASSERT_TRUE(waitFor(VpnStatus::connected));
    EXPECT_TRUE(Ping(rig::kInsideHost));

    EXPECT_EQ(Value(vpn.getDataTransport()), std::optional<std::optional<QString>>("tcp"));
    const QVariantMap stats = Value(vpn.getTunnelStats()).value_or(QVariantMap());
    EXPECT_GT(stats.value("rxBytes").toLongLong(), 0);
    EXPECT_GT(stats.value("txBytes").toLongLong(), 0);
    EXPECT_EQ(stats.value("transport").toString(), "tcp");

    // A full tunnel: the /1 pair on the adapter and the tunnel's resolver for the system.
    NetworkConfig config;
    config.dnsServers = {kAppliedResolver};
    config.routes = {rig::kInsideNet};
    ASSERT_EQ(Await(vpn.applyNetworkConfig(config, false)), "");
    const std::string tunnel = OnTunnel();
    EXPECT_TRUE(Has(tunnel, "0.0.0.0/1 ")) << tunnel;
    EXPECT_TRUE(Has(tunnel, "128.0.0.0/1 ")) << tunnel;
    EXPECT_TRUE(Has(rig::ReadFile("/etc/resolv.conf"), std::string("nameserver ") + kAppliedResolver))
        << rig::ReadFile("/etc/resolv.conf");
    EXPECT_TRUE(Ping(rig::kInsideHost));
    EXPECT_EQ(rig::Run({"ip", "link", "show", "DravikSSL"}).ok(), true);

    ASSERT_EQ(Await(vpn.disconnect()), "");
    ASSERT_TRUE(waitFor(VpnStatus::disconnected));
    EXPECT_TRUE(rig::WaitUntil([] { return if_nametoindex("DravikSSL") == 0; }, 15s));
    EXPECT_TRUE(rig::WaitUntil([&] { return Routes() == routesBefore; }, 10s))
        << "before:\n" << routesBefore << "after:\n" << Routes();
    EXPECT_EQ(rig::ReadFile("/etc/resolv.conf"), resolvBefore);

    vpn.dispose();
    host.plugin.reset();
    // The poll published each change once: never the same status twice in a row.
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i], seen[i - 1]) << "at " << i;
  }, opt));
  EXPECT_EQ(gw.TunnelOnlyDrops(), 0u);
}

}  // namespace
