// The whole connect as a user makes it, and what staying connected costs, in one run against
// ocserv in network namespaces, once with the data over TLS (no DTLS offered) and once over
// DTLS (PSK):
//   1. the connect screen's Connect button pressed until the controller reads "connected"
//      (internet probe, network configuration, the gateway's web login, the host's connect and
//      terminal wait, DNS and the default route), beside the host's own connect of a cookie in
//      hand over its channel;
//   2. 10 s connected and idle: the process's CPU with the app on top (its 500 ms status poll,
//      800 ms transport poll and heartbeat, and the host's workers) against 10 s of the host
//      alone with the same tunnel up.
// The app runs in-process on the real host plugin (VpnPlugin over the in-process messenger, as
// the window wires them), signed in to the fixture service beforehand. Needs root.
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/core/services/platform_vpn_service.h"
#include "app/core/state/app_controller.h"
#include "app/features/connect/connect_page.h"
#include "host/vpn_plugin.h"
#include "rig/in_process_app.h"
#include "rig/in_process_host.h"
#include "rig/ocserv_gateway.h"
#include "rig/resolver.h"
#include "rig/rig.h"
#include "tests/app_testing/run_task.h"
#include "tests/fixtures/api_fixture_server.h"
#include "tests/fixtures/api_fixture_service.h"
#include "tests/fixtures/test_trust_store.h"
#include "toolkit/method_channel.h"
#include "toolkit/method_result.h"

namespace {

using namespace std::chrono_literals;
using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;
constexpr int kIdleMs = 10000;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// The process's CPU over kIdleMs of its event loop, in percent of one core.
double IdleCpuPercent() {
  QTest::qWait(2000);  // settle
  const double cpu0 = CpuSeconds();
  QElapsedTimer wall;
  wall.start();
  QTest::qWait(kIdleMs);
  return 100.0 * (CpuSeconds() - cpu0) / (wall.nsecsElapsed() / 1e9);
}

// The CA of the gateway beside the fixture's in the trust store TrustTestCa made.
void TrustGatewayCa(const std::string& caPem) {
  const std::string hash =
      rig::Run({"openssl", "x509", "-noout", "-subject_hash", "-in", caPem}).output.substr(0, 8);
  std::filesystem::copy_file(caPem, "/etc/ssl/certs/tbq-gateway-ca.pem");
  std::filesystem::create_symlink("tbq-gateway-ca.pem", "/etc/ssl/certs/" + hash + ".0");
  std::ofstream(std::string("/etc/ssl/certs/ca-certificates.crt"), std::ios::app)
      << rig::ReadFile(caPem);
}

struct Reply {
  bool done = false, ok = false;
  std::string error;
};

// One run of both parts against a gateway that carries the data as dtls says; prints its lines.
bool Measure(rig::DtlsMode dtls, const char* label) {
  rig::Netns client("appconc"), gwns("appcong");
  rig::Veth link(client, gwns, "uplink0", "down0");
  client.SetDefaultRoute(link.addr_b);
  // The network's resolver answers the connect's internet probe as a real one does.
  rig::PublicResolver dns(gwns, link.addr_b, link.addr_b);
  client.WriteEtcFile("resolv.conf", dns.ResolvConf());
  client.WriteEtcFile("hosts", "127.0.0.1 localhost\n");
  rig::OcservOptions o = rig::SplitTunnelOptions(link.addr_b);
  o.dtls = dtls;
  rig::OcservGateway gw(gwns, o);
  gw.AddTunnelOnlyAddress(rig::kInsideHost);

  rig::InNetnsOptions opt;
  opt.limit = 180s;
  rig::ChildResult r = rig::RunInNetns(client, [&] {
    static int argc = 1;
    static char name[] = "bench_app_connected";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::string whyNot;
    if (!fixtures::TrustTestCa(fixtures::TestCa::shared(), &whyNot)) throw rig::RigError(whyNot);
    TrustGatewayCa(gw.ca_pem());

    fixtures::ApiFixtureServer api;
    fixtures::FixtureService service;
    service.nodes = nlohmann::ordered_json::array(
        {fixtures::FixtureService::node(1, QString::fromStdString("https://" + gw.host()),
                                        gw.tcp_port())});
    service.serve(api);
    api.always("POST", "/api/v1/vpn/heartbeat",
               fixtures::FixtureAnswer::envelope({{"action", "confirm"}}));

    rig::InProcessHost host;

    // --- 1. the app, signed in, its Connect pressed -------------------------------------
    rig::InProcessApp controller(&host.messenger);
    AppController* c = controller.c.get();
    RunTask(c->login(api.baseUrl(), QString::fromStdString(gw.options().password),
                     QString::fromStdString(gw.options().user)),
            30000);
    if (!c->loggedIn()) throw rig::RigError("the sign-in failed");
    auto page = std::make_unique<ConnectPage>(*c, [] {});
    page->resize(400, 650);
    page->show();
    if (!QTest::qWaitFor([&] { return page->connectButton() && page->connectButton()->isEnabled(); },
                         10000))
      throw rig::RigError("no Connect button to press");

    QElapsedTimer pressed;
    pressed.start();
    QTest::mouseClick(page->connectButton(), Qt::LeftButton);
    if (!QTest::qWaitFor([&] { return c->status() == VpnStatus::connected && !c->isBusy(); }, 60000))
      throw rig::RigError("pressing Connect did not connect: " +
                          c->errorMessage().value_or(QString()).toStdString());
    const double pressMs = pressed.nsecsElapsed() / 1e6;
    if (rig::Run({"ping", "-c1", "-W2", rig::kInsideHost}, 10s).exit_code != 0)
      throw rig::RigError("connected, but the inside host does not answer");
    // DTLS comes up after the connect; give the transport poll a moment to see it.
    const QString expected = dtls == rig::DtlsMode::kNone ? "tcp" : "udp";
    (void)QTest::qWaitFor([&] { return c->dataTransport() == expected; }, 5000);
    const QString transport = c->dataTransport().value_or("?");
    const double clientCpu = IdleCpuPercent();

    RunTask(c->disconnect(), 20000);
    page.reset();
    controller.End();
    QTest::qWait(3000);  // the host's cleanup after the disconnect

    // --- 2. the host alone: a cookie in hand, its channel's connect --------------------
    const std::string cookie = gw.LoginCookie();
    toolkit::MethodChannel channel(&host.messenger, VpnPlugin::kChannelName);
    const auto call = [&](const std::string& method, EncodableValue args) {
      auto reply = std::make_shared<Reply>();
      channel.InvokeMethod(
          method, std::make_unique<EncodableValue>(std::move(args)),
          std::make_unique<toolkit::MethodResultFunctions>(
              [reply](const EncodableValue&) { reply->done = reply->ok = true; },
              [reply](const std::string& code, const std::string& message, const EncodableValue&) {
                reply->done = true;
                reply->error = code + ": " + message;
              },
              [reply] { reply->done = true; reply->error = "not implemented"; }));
      (void)QTest::qWaitFor([&] { return reply->done; }, 60000);
      return *reply;
    };
    EncodableMap args{
        {"protocol", EncodableValue(std::string("ssl"))},
        {"server", EncodableValue(gw.host())},
        {"port", EncodableValue(int32_t{gw.tcp_port()})},
        {"sessionCookie", EncodableValue(cookie)},
        {"username", EncodableValue(gw.options().user)},
        {"routes", EncodableValue(EncodableList{EncodableValue(std::string(rig::kInsideNet))})},
        {"splitRouting", EncodableValue(true)}};
    QElapsedTimer hostConnect;
    hostConnect.start();
    const Reply connected = call("connect", EncodableValue(std::move(args)));
    const double hostMs = hostConnect.nsecsElapsed() / 1e6;
    if (!connected.ok) throw rig::RigError("the host's connect failed: " + connected.error);
    const double hostCpu = IdleCpuPercent();
    call("disconnect", EncodableValue());
    QTest::qWait(2000);
    host.plugin.reset();

    std::printf("app_connected [%s]: press Connect -> connected %.0f ms (transport %s); the "
                "host's own connect of a cookie in hand %.0f ms; ratio %.2f\n",
                label, pressMs, transport.toUtf8().constData(), hostMs, pressMs / hostMs);
    std::printf("app_connected [%s]: connected and idle for %d s: app on the host %.2f %% of a "
                "core, the host alone %.2f %%; ratio %.2f\n",
                label, kIdleMs / 1000, clientCpu, hostCpu, hostCpu > 0 ? clientCpu / hostCpu : 0.0);
    std::fflush(stdout);
  }, opt);
  if (!r.ok) std::fprintf(stderr, "app_connected [%s] failed:\n%s\n", label, r.Summary().c_str());
  return r.ok;
}

}  // namespace

int main() {
  if (!rig::IsRoot()) {
    std::fprintf(stderr, "app_connected: needs root (network namespaces)\n");
    return 2;
  }
  const bool tls = Measure(rig::DtlsMode::kNone, "TLS");
  const bool dtls = Measure(rig::DtlsMode::kPsk, "DTLS");
  return tls && dtls ? 0 : 1;
}
