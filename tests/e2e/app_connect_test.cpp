// The whole road without a screen: the app's controller on real services and the host's real
// plugin, in the client namespace, signs in to the service fixture (in the gateway namespace,
// over HTTPS), takes the node it offers and connects: the gateway's web login (SSL) or the
// keys of the user configuration (WireGuard), the host's connect, the terminal wait, the
// network configuration. A host only the tunnel reaches answers, a heartbeat reaches the
// service, the transport reads as the gateway carries it, and disconnect leaves routes and
// resolv.conf as they were. The gateway ending the session (occtl disconnect) is a take-over
// the app reports once and tears down.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QObject>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "app/core/services/platform_vpn_service.h"
#include "app/core/services/preferences_store.h"
#include "app/core/services/secure_store.h"
#include "app/core/state/app_controller.h"
#include "app/core/state/app_dependencies.h"
#include "host/ssl/ssl_tunnel.h"
#include "host/vpn_plugin.h"
#include "host/wireguard/wg_tunnel.h"
#include "rig/ocserv_gateway.h"
#include "rig/resolver.h"
#include "rig/rig.h"
#include "rig/wg_peer.h"
#include "tests/app_testing/fake_keyring.h"
#include "tests/app_testing/run_task.h"
#include "tests/fixtures/api_fixture_server.h"
#include "tests/fixtures/api_fixture_service.h"
#include "tests/fixtures/test_pki.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/method_call.h"
#include "toolkit/standard_codec.h"
#include "toolkit/qt/qt_task_runner.h"

namespace {

using namespace std::chrono_literals;
using fixtures::ApiFixtureServer;
using fixtures::FixtureAnswer;
using fixtures::FixtureService;
using Json = nlohmann::ordered_json;

constexpr const char* kUser = "tbquser";
constexpr const char* kPassword = "Rd7-e2e-Pw3";  // the service's and the gateway's
const QString kHeartbeat = QStringLiteral("/api/v1/vpn/heartbeat");
// No route of the split configurations covers it: only a full tunnel takes it.
constexpr const char* kElsewhere = "192.0.2.99";

struct Case {
  const char* name;
  bool wireguard;
  rig::DtlsMode dtls;  // SSL only
  bool fullTunnel;     // the split-routing switch off
  const char* transport;
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}
std::string Routes() { return rig::Run({"ip", "-4", "route", "show", "table", "main"}).output; }
bool Ping(const std::string& ip, int waitS = 2) {
  return rig::Run({"ping", "-c", "1", "-W", std::to_string(waitS), ip}, 10s).ok();
}
// Runs the event loop (the controller, the plugin's replies) until cond holds.
bool Until(const std::function<bool()>& cond, int ms) { return QTest::qWaitFor(cond, ms); }

const fixtures::TestCa& ServiceCa() {
  static const fixtures::TestCa ca("Tobrelquin Road Service CA");
  return ca;
}

// The namespaces and the tunnel's far end of one case, the service's answers for a node of it,
// the network's resolver, and the client's files: resolv.conf naming that resolver, hosts, a
// trust store with the gateway's and the service's CAs.
class Road {
 public:
  explicit Road(const Case& k) {
    Json wireguard;
    if (k.wireguard) {
      wg_ = std::make_unique<wge2e::WgPeerSide>();
      wg_->Start();
      client_ = wg_->client_.get();
      gateway_ = wg_->server_.get();
      gatewayAddress_ = wg_->link_->addr_b;
      const std::string priv = wge2e::Trim(rig::ShOk("wg genkey"));
      wg_->AllowClient(wge2e::Trim(rig::ShOk("echo " + priv + " | wg pubkey")));
      secret_ = priv;
      inside_ = wg_->far_.first;
      adapter_ = "DravikVPN";
      Json node = FixtureService::node(1, QString::fromStdString(gatewayAddress_), 51820,
                                       "wireguard");
      node["public_key"] = wg_->server_pub_;
      service.nodes = Json::array({node});
      wireguard = {{"privatekey", priv}, {"ipaddress", wg_->inner_.second + "/32"}};
      dns_ = wg_->inner_.first;
      routes_ = {wg_->inner_.network + "/30", wg_->far_.network + "/30"};
    } else {
      ownClient_ = std::make_unique<rig::Netns>("roadc");
      ownGateway_ = std::make_unique<rig::Netns>("roadg");
      client_ = ownClient_.get();
      gateway_ = ownGateway_.get();
      link_ = std::make_unique<rig::Veth>(*client_, *gateway_, "uplink0", "down0");
      gatewayAddress_ = link_->addr_b;
      client_->SetDefaultRoute(gatewayAddress_);
      rig::OcservOptions o = rig::SplitTunnelOptions(gatewayAddress_);
      o.user = kUser;
      o.password = kPassword;
      o.dtls = k.dtls;
      ocserv_ = std::make_unique<rig::OcservGateway>(*gateway_, o);
      ocserv_->AddTunnelOnlyAddress(rig::kInsideHost);
      inside_ = rig::kInsideHost;
      adapter_ = "DravikSSL";
      service.nodes = Json::array({FixtureService::node(
          1, QString::fromStdString("https://" + ocserv_->host()), ocserv_->tcp_port(), "ssl")});
      dns_ = "198.19.100.53";
      routes_ = {rig::kInsideNet};
    }
    userConfig = {{"expiry_time", "2027-06-01T00:00:00"}};
    if (!wireguard.is_null()) userConfig["wireguard"] = wireguard;

    // The network's resolver answers public names (the internet probe's) as a real one does.
    resolver_ = std::make_unique<rig::PublicResolver>(*gateway_, gatewayAddress_, gatewayAddress_);
    client_->WriteEtcFile("resolv.conf", "# the namespace's own\n" + resolver_->ResolvConf());
    client_->WriteEtcFile("hosts", "127.0.0.1 localhost\n");
    const std::string firstCa = ocserv_ ? ocserv_->ca_pem() : dir_.path() + "/service-ca.pem";
    if (!ocserv_) rig::WriteFile(firstCa, ServiceCa().certPem());
    client_->InstallTrustStore(firstCa);
    client_->WriteEtcFile("ssl/certs/ca-certificates.crt",
                          ocserv_ ? rig::ReadFile(firstCa) + ServiceCa().certPem()
                                  : ServiceCa().certPem());
    client_->WriteEtcFile("ssl/certs/" + ServiceCa().subjectHash() + ".0", ServiceCa().certPem());
  }

  const rig::Netns& client() const { return *client_; }
  const rig::Netns& gateway() const { return *gateway_; }
  const std::string& gatewayAddress() const { return gatewayAddress_; }
  const std::string& inside() const { return inside_; }
  const std::string& adapter() const { return adapter_; }
  const std::string& secret() const { return secret_; }
  rig::OcservGateway* ocserv() const { return ocserv_.get(); }

  // The service's standing answers, on top of a plain sign-in.
  void Serve(ApiFixtureServer& api) const {
    service.serve(api);
    api.always("GET", "/api/v1/user/config", FixtureAnswer::envelope(userConfig));
    Json routes = Json::array();
    for (const std::string& r : routes_) routes.push_back(r);
    api.always("GET", "/api/v1/vpn/network-config",
               FixtureAnswer::envelope({{"dns_servers", Json::array({dns_})},
                                        {"routes", routes},
                                        {"nodes", Json::array()}}));
    api.always("POST", kHeartbeat, FixtureAnswer::envelope({{"action", "confirm"}}));
  }

  FixtureService service;
  Json userConfig;

 private:
  rig::TempDir dir_{"road"};
  std::unique_ptr<wge2e::WgPeerSide> wg_;
  std::unique_ptr<rig::Netns> ownClient_, ownGateway_;
  std::unique_ptr<rig::Veth> link_;
  std::unique_ptr<rig::OcservGateway> ocserv_;
  std::unique_ptr<rig::PublicResolver> resolver_;
  const rig::Netns* client_ = nullptr;
  const rig::Netns* gateway_ = nullptr;
  std::string gatewayAddress_, inside_, adapter_, secret_, dns_;
  std::vector<std::string> routes_;
};

// The service fixture with its sockets in ns: made on a thread that moved there, whose own
// threads (the listeners) stay there.
std::unique_ptr<ApiFixtureServer> ServeIn(const rig::Netns& ns, const std::string& address) {
  std::unique_ptr<ApiFixtureServer> api;
  std::string error;
  std::thread([&] {
    const int fd = open(("/var/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      error = std::strerror(errno);
      if (fd >= 0) close(fd);
      return;
    }
    close(fd);
    ApiFixtureServer::Options o;
    o.address = address;
    o.ca = &ServiceCa();
    api = std::make_unique<ApiFixtureServer>(o);
  }).join();
  if (!api) throw rig::RigError("no service fixture in " + ns.name() + ": " + error);
  return api;
}

// The app's end of the in-process messenger: every method the app calls, with when it went out.
class WatchedMessenger : public toolkit::BinaryMessenger {
 public:
  explicit WatchedMessenger(toolkit::BinaryMessenger* inner) : inner_(inner) { clock_.start(); }
  void Send(const std::string& channel, const uint8_t* message, size_t size,
            BinaryReply reply) override {
    if (auto call = toolkit::StandardMethodCodec::GetInstance().DecodeMethodCall(message, size))
      calls_.push_back({call->method_name(), clock_.elapsed()});
    inner_->Send(channel, message, size, std::move(reply));
  }
  void SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) override {
    inner_->SetMessageHandler(channel, std::move(handler));
  }
  qint64 now() const { return clock_.elapsed(); }
  // When each call of method went out, at or after fromMs.
  std::vector<qint64> sent(const std::string& method, qint64 fromMs = 0) const {
    std::vector<qint64> out;
    for (const auto& [name, at] : calls_)
      if (name == method && at >= fromMs) out.push_back(at);
    return out;
  }

 private:
  toolkit::BinaryMessenger* inner_;
  QElapsedTimer clock_;
  std::vector<std::pair<std::string, qint64>> calls_;
};

// Inside the client namespace: the service, the host's plugin as its window wires it (less a
// relaunch, the process's end and the start-up repair) and the controller on real services
// (gateway login, endpoint resolver, internet probe), signed in.
class App {
 public:
  App(const Road& road, bool fullTunnel)
      : api(ServeIn(road.gateway(), road.gatewayAddress())), runner(&platformThread),
        messenger(&runner), watched(&messenger) {
    road.Serve(*api);
    VpnPlugin::Deps pluginDeps;
    pluginDeps.relaunchElevated = [] { return false; };
    pluginDeps.terminateSoon = [] {};
    pluginDeps.startupRepair = [] {};
    plugin = std::make_unique<VpnPlugin>(&messenger, std::make_unique<SslTunnel>(),
                                         std::make_unique<WgTunnel>(), pluginDeps);
    plugin->StartStartupRepair();
    const QString folder = tmp.path() + "/Tobrelquin/Tobrelquin";
    auto prefs = std::make_shared<PreferencesStore>(folder);
    auto secure = std::make_shared<SecureStore>(
        SecureStore::Deps{folder, std::make_shared<FakeKeyring>(false), nullptr});
    AppDependencies::Deps d;
    d.messenger = &watched;
    d.preferences = prefs;
    d.secureStore = secure;
    d.appDebugLogPath = debugLog();
    deps = RunTask(AppDependencies::build(d), 20000);
    AppController::Deps cd;
    cd.preferences = prefs;
    cd.secureStore = secure;
    cd.appDebugLogPath = debugLog();
    cd.vpnDebugLogPath = tmp.filePath("vpn_debug.log");
    cd.routeTableCacheFolder = tmp.filePath("routes");
    c = std::make_unique<AppController>(*deps->repository, *deps->vpn, cd);
    QObject::connect(c.get(), &AppController::changed, [this] {
      if (c->showSessionPreemptDialog() && !dialogShown) ++preemptDialogs;
      dialogShown = c->showSessionPreemptDialog();
    });
    RunTask(c->login(api->baseUrl(), kPassword, kUser), 30000);
    if (!c->loggedIn())
      throw rig::RigError("the sign-in failed: " + c->errorMessage().value_or("").toStdString());
    if (fullTunnel) RunTask(c->setSplitRoutingEnabled(false));
  }

  ~App() {
    c->dispose();
    deps->dispose();
    c.reset();
    deps.reset();
    plugin.reset();
  }

  QString debugLog() const { return tmp.filePath("app_debug.log"); }
  int sessionLines(const QString& text) const {
    int n = 0;
    for (const QString& l : c->sessionLog().lines()) n += l.contains(text);
    return n;
  }

  std::unique_ptr<ApiFixtureServer> api;
  QObject platformThread;
  toolkit::QtTaskRunner runner;
  toolkit::InProcessMessenger messenger;
  WatchedMessenger watched;
  std::unique_ptr<VpnPlugin> plugin;
  QTemporaryDir tmp;
  std::unique_ptr<AppDependencies> deps;
  std::unique_ptr<AppController> c;
  int preemptDialogs = 0;
  bool dialogShown = false;
};

// The flow ends once the host is up; the status follows with the status poll's next report.
void Connect(AppController& c) {
  RunTask(c.connect(), 60000);
  EXPECT_FALSE(c.isBusy());
  Until([&] { return c.status() == VpnStatus::connected; }, 5000);
  ASSERT_EQ(c.status(), VpnStatus::connected)
      << toText(c.status()).toStdString() << ": " << c.errorMessage().value_or("").toStdString();
}

rig::InNetnsOptions Limit(std::chrono::seconds s) {
  rig::InNetnsOptions o;
  o.limit = s;
  return o;
}

class AppConnectE2E : public ::testing::TestWithParam<Case> {};

TEST_P(AppConnectE2E, SignsInConnectsReachesTheInsideBeatsAndGivesEverythingBack) {
  TBQ_REQUIRE_ROOT();
  const Case& k = GetParam();
  Road road(k);
  ASSERT_TRUE(rig::InNetns(road.client(), [&] {
    const std::string routesBefore = Routes();
    const std::string resolvBefore = rig::ReadFile("/etc/resolv.conf");
    ASSERT_FALSE(Ping(road.inside(), 1)) << "reachable without the tunnel";
    if (road.ocserv()) road.ocserv()->ResetCounters();  // that probe was the one leak allowed

    App app(road, k.fullTunnel);
    AppController& c = *app.c;
    ASSERT_NO_FATAL_FAILURE(Connect(c));
    EXPECT_FALSE(c.errorMessage()) << c.errorMessage()->toStdString();
    EXPECT_EQ(app.sessionLines(QStringLiteral("连接成功: node-1 传输=")), 1);
    EXPECT_TRUE(Ping(road.inside()));
    EXPECT_TRUE(Until([&] { return c.dataTransport() == QString::fromLatin1(k.transport); }, 10000))
        << c.dataTransport().value_or("none").toStdString();
    const std::string elsewhere = rig::Run({"ip", "-4", "route", "get", kElsewhere}).output;
    EXPECT_EQ(Has(elsewhere, "dev " + road.adapter()), k.fullTunnel) << elsewhere;

    ASSERT_TRUE(Until([&] { return !app.api->requestsTo("POST", kHeartbeat).empty(); }, 10000));
    const fixtures::FixtureRequest beat = app.api->requestsTo("POST", kHeartbeat)[0];
    EXPECT_EQ(beat.header("Authorization"), "Bearer " + road.service.token.toUtf8());
    EXPECT_EQ(beat.json().value("session_id", ""), road.service.sessionId.toStdString());

    RunTask(c.disconnect(), 20000);
    EXPECT_EQ(c.status(), VpnStatus::disconnected);
    EXPECT_FALSE(c.heartbeatTimer());
    EXPECT_TRUE(Until([&] { return if_nametoindex(road.adapter().c_str()) == 0; }, 15000));
    EXPECT_TRUE(Until([&] { return Routes() == routesBefore; }, 10000))
        << "before:\n" << routesBefore << "after:\n" << Routes();
    EXPECT_TRUE(Has(Routes(), "default via ")) << Routes();
    // The host answers the disconnect first and cleans up after; the WireGuard adapter's DNS
    // goes once its process has ended, a moment after the link and its routes.
    EXPECT_TRUE(Until([&] { return rig::ReadFile("/etc/resolv.conf") == resolvBefore; }, 5000))
        << rig::ReadFile("/etc/resolv.conf");

    const std::string log = rig::ReadFile(app.debugLog().toStdString()) +
                            c.sessionLog().lines().join('\n').toStdString();
    EXPECT_FALSE(Has(log, kPassword)) << "the password was logged";
    if (!road.secret().empty()) {
      EXPECT_FALSE(Has(log, road.secret())) << "the key was logged";
    }
  }, Limit(120s)));
  if (road.ocserv()) {
    EXPECT_EQ(road.ocserv()->TunnelOnlyDrops(), 0u);
  }
}

const Case kCases[] = {
    {"SslOverTlsSplit", false, rig::DtlsMode::kNone, false, "tcp"},
    {"SslOverDtlsSplit", false, rig::DtlsMode::kPsk, false, "udp"},
    {"SslOverDtlsFullTunnel", false, rig::DtlsMode::kPsk, true, "udp"},
    {"WireGuardSplit", true, rig::DtlsMode::kNone, false, "udp"},
    {"WireGuardFullTunnel", true, rig::DtlsMode::kNone, true, "udp"},
};
INSTANTIATE_TEST_SUITE_P(Roads, AppConnectE2E, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AppConnectPreemptE2E, TheGatewayEndingTheSessionIsReportedOnceAndTornDownWithinFiveSeconds) {
  TBQ_REQUIRE_ROOT();
  Road road(kCases[0]);
  ASSERT_TRUE(rig::InNetns(road.client(), [&] {
    const std::string routesBefore = Routes();
    const std::string resolvBefore = rig::ReadFile("/etc/resolv.conf");
    App app(road, false);
    AppController& c = *app.c;
    ASSERT_NO_FATAL_FAILURE(Connect(c));
    ASSERT_TRUE(road.ocserv()->WaitConnected(kUser));
    EXPECT_EQ(app.preemptDialogs, 0);

    const qint64 ended = app.watched.now();
    ASSERT_EQ(road.ocserv()->Disconnect(kUser), 1);
    // Down, the app's one disconnect sent and the host's side given back, within the
    // take-over's disconnect limit.
    EXPECT_TRUE(Until([&] {
      return c.status() == VpnStatus::disconnected && if_nametoindex("DravikSSL") == 0 &&
             Routes() == routesBefore && !app.watched.sent("disconnect", ended).empty();
    }, 5000)) << toText(c.status()).toStdString() << "\n" << Routes();
    EXPECT_TRUE(Until([&] { return app.preemptDialogs > 0; }, 5000));
    const QString kicked = c._s()[u"err_session_kicked"];
    EXPECT_EQ(c.errorMessage(), kicked);
    EXPECT_TRUE(c.sessionKicked());
    // Later status reports raise nothing more.
    Until([] { return false; }, 1500);
    EXPECT_EQ(app.preemptDialogs, 1);
    EXPECT_EQ(app.watched.sent("disconnect", ended).size(), 1u);
    EXPECT_EQ(app.sessionLines(QStringLiteral("会话被顶号断开: ") + kicked), 1);
    EXPECT_FALSE(c.heartbeatTimer());
    EXPECT_EQ(rig::ReadFile("/etc/resolv.conf"), resolvBefore);
  }, Limit(90s)));
}

}  // namespace
