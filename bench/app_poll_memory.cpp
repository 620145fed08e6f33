// The app's memory while it stays connected: AppController on the fake host, signed in to the
// fixture service over real HTTPS, connected, then 10,000 status polls (500 ms each, 83 minutes)
// on the manual clock, with the 800 ms transport poll and the 30 s heartbeat they bring. Prints
// the resident set and the heap in use after the first 100 polls and after 10,000, and their
// ratio: a leak per poll shows as a ratio well above 1.
//
//   sudo build/bench/bench_app_poll_memory      (root: the fixture's CA goes into the trust store
//                                                of a private mount namespace)
#include <malloc.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <fstream>
#include <string>

#include "app/core/services/platform_vpn_service.h"
#include "app/core/services/preferences_store.h"
#include "app/core/services/secure_store.h"
#include "app/core/state/app_controller.h"
#include "app/core/state/app_dependencies.h"
#include "tests/app_testing/app_controller_test_access.h"
#include "tests/app_testing/fake_keyring.h"
#include "tests/app_testing/fake_vpn_host.h"
#include "tests/app_testing/manual_scheduler.h"
#include "tests/app_testing/run_task.h"
#include "tests/fixtures/api_fixture_server.h"
#include "tests/fixtures/test_trust_store.h"

namespace {

using fixtures::FixtureAnswer;

long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

long HeapKiB() { return static_cast<long>(mallinfo2().uordblks / 1024); }

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::string whyNot;
  if (!fixtures::TrustTestCa(fixtures::TestCa::shared(), &whyNot)) {
    std::fprintf(stderr, "app_poll_memory: %s\n", whyNot.c_str());
    return 2;
  }
  constexpr int kPolls = 10000, kWarmUp = 100;

  QTemporaryDir tmp;
  const QString folder = tmp.path() + "/Tobrelquin/Tobrelquin";
  ManualScheduler clock;
  FakeVpnHost host(clock);
  fixtures::ApiFixtureServer service;
  service.always("GET", "/api/v1/vpn/network-config",
                 FixtureAnswer::envelope({{"dns_servers", {"10.9.0.1"}},
                                          {"routes", {"10.20.0.0/16"}}}));
  service.always("POST", "/api/v1/vpn/heartbeat", FixtureAnswer::envelope({{"action", "confirm"}}));

  auto prefs = std::make_shared<PreferencesStore>(folder, clock);
  prefs->setString("api_base_url", service.baseUrl());
  auto secure = std::make_shared<SecureStore>(
      SecureStore::Deps{folder, std::make_shared<FakeKeyring>(false), &clock});
  AppDependencies::Deps d;
  d.messenger = host.messenger();
  d.preferences = prefs;
  d.secureStore = secure;
  d.scheduler = &clock;
  d.appDebugLogPath = tmp.filePath("app_debug.log");
  d.vpn.gatewayLogin = [](QString, int, QString, QString,
                          QString) -> QCoro::Task<std::optional<QString>> {
    co_return QStringLiteral("webvpn=cookie");
  };
  auto deps = RunTask(AppDependencies::build(d));
  AppController::Deps cd;
  cd.preferences = prefs;
  cd.secureStore = secure;
  cd.scheduler = &clock;
  cd.internetProbe = []() -> QCoro::Task<bool> { co_return true; };
  cd.routeTableCacheFolder = tmp.path() + "/routes";
  cd.appDebugLogPath = tmp.filePath("app_debug.log");
  cd.vpnDebugLogPath = tmp.filePath("vpn_debug.log");
  auto c = std::make_unique<AppController>(*deps->repository, *deps->vpn, cd);
  // Signed in, as a sign-in leaves the session.
  AppControllerTestAccess::accessToken(*c) = "tok-1";
  AppControllerTestAccess::sessionId(*c) = "sess-1";
  AppControllerTestAccess::username(*c) = "alice";
  AppControllerTestAccess::password(*c) = "pw";
  AppControllerTestAccess::portalUrl(*c) = service.baseUrl();
  ZuNode node;
  node.id = 7;
  node.name = "HK";
  node.url = "gw.example";
  node.port = 443;
  node.protocol = VpnProtocol::ssl;
  AppControllerTestAccess::selectedNode(*c) = node;

  // One step of the clock, with real time for the fixture's threads to answer a heartbeat.
  const auto step = [&](int ms) {
    QCoreApplication::processEvents();
    QThread::usleep(200);
    QCoreApplication::processEvents();
    clock.advance(ms);
  };
  auto task = c->connect();
  for (int i = 0; i < 2000 && !(c->status() == VpnStatus::connected && !c->isBusy()); ++i) step(50);
  if (c->status() != VpnStatus::connected) {
    std::fprintf(stderr, "app_poll_memory: the controller did not connect\n");
    return 1;
  }

  // The fake host's and the fixture's records of calls would grow by themselves: they are read
  // and cleared as the polls go.
  host.clearCalls();
  service.clearRequests();
  int seenPolls = 0, transportPolls = 0;
  size_t beats = 0;
  const auto runTo = [&](int target) {
    while (seenPolls < target) {
      step(100);
      seenPolls += host.count("getStatus");
      transportPolls += host.count("getDataTransport");
      host.clearCalls();
      if (service.requestCount() > 0) {
        beats += service.requestsTo("POST", "/api/v1/vpn/heartbeat").size();
        service.clearRequests();
      }
    }
  };
  runTo(kWarmUp);
  malloc_trim(0);
  const long rss0 = ResidentKiB(), heap0 = HeapKiB();
  const qint64 t0 = clock.monotonicMs();
  runTo(kPolls);
  malloc_trim(0);
  const long rss1 = ResidentKiB(), heap1 = HeapKiB();
  const qint64 simulated = clock.monotonicMs() - t0;

  std::printf("app_poll_memory: %d status polls, %d transport polls, %zu heartbeats over %.1f "
              "simulated minutes, still %s\n",
              seenPolls, transportPolls, beats, simulated / 60000.0,
              c->status() == VpnStatus::connected ? "connected" : "NOT connected");
  std::printf("  resident  after %5d polls %8.1f MiB, after %5d polls %8.1f MiB, ratio %.3f\n",
              kWarmUp, rss0 / 1024.0, seenPolls, rss1 / 1024.0, double(rss1) / double(rss0));
  std::printf("  heap used after %5d polls %8.1f MiB, after %5d polls %8.1f MiB, ratio %.3f "
              "(%+.1f bytes per poll)\n",
              kWarmUp, heap0 / 1024.0, seenPolls, heap1 / 1024.0, double(heap1) / double(heap0),
              (heap1 - heap0) * 1024.0 / (seenPolls - kWarmUp));

  c->dispose();
  deps->dispose();
  c.reset();
  deps.reset();
  return 0;
}
