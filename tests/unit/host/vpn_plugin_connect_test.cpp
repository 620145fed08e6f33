// Connect and disconnect on the worker slot: results, BUSY, cancel, supersede, records.
#include <gtest/gtest.h>

#include "plugin_harness.h"

namespace {

EncodableValue SslMap(const char* server = "gw.example") {
  return EncodableValue(EncodableMap{{"protocol", Str("ssl")},
                                     {"server", Str(server)},
                                     {"sessionCookie", Str("cookie")}});
}
EncodableValue WgMap() {
  return EncodableValue(EncodableMap{{"protocol", Str("wireguard")}, {"server", Str("198.18.0.1")}});
}

TEST(Connect, SslSuccessRecordsConnectedAndFollowsTheTransport) {
  PluginHarness h;
  h.Start();
  Answer a = h.Call("connect", SslMap());
  ASSERT_EQ(a.kind, "ok");
  EXPECT_EQ(a.value, EncodableValue(true));
  EXPECT_EQ(h.Status().value, Str("connected"));
  EXPECT_EQ(h.Call("getDataTransport").value, Str("tcp"));  // none reported: "tcp"
  EXPECT_TRUE(h.Call("getLastError").value.IsNull());
  // WireGuard is taken down before the SSL tunnel connects.
  auto ev = h.world.journal.Events();
  auto wgDown = std::find(ev.begin(), ev.end(), "wg.Disconnect");
  auto sslUp = std::find(ev.begin(), ev.end(), "ssl.Connect");
  EXPECT_LT(wgDown, sslUp);

  // A DTLS upgrade after connect reaches the app.
  {
    std::lock_guard<std::mutex> l(h.ssl->b.m);
    h.ssl->b.transport = Transport::kUdp;
    h.ssl->b.rx = 10;
    h.ssl->b.tx = 20;
  }
  EXPECT_EQ(h.Call("getDataTransport").value, Str("udp"));
  EncodableMap stats{{"rxBytes", EncodableValue(int64_t{10})},
                     {"txBytes", EncodableValue(int64_t{20})},
                     {"transport", Str("udp")}};
  EXPECT_EQ(h.Call("getTunnelStats").value, EncodableValue(stats));
}

TEST(Connect, WireGuardSuccessAnswersUdp) {
  PluginHarness h;
  h.Start();
  EXPECT_EQ(h.Call("connect", WgMap()).value, EncodableValue(true));
  EXPECT_EQ(h.Status().value, Str("connected"));
  EXPECT_EQ(h.Call("getDataTransport").value, Str("udp"));
  EXPECT_EQ(h.world.journal.Count("ssl.Disconnect"), 1u);
  // getStatus passes on the WireGuard tunnel's own status.
  {
    std::lock_guard<std::mutex> l(h.wg->b.m);
    h.wg->b.status = TunnelStatus::kDisconnecting;
  }
  EXPECT_EQ(h.Status().value, Str("disconnecting"));
}

TEST(Connect, FailureAnswersTheTunnelText) {
  struct Case {
    EncodableValue args;
    bool ssl;
  };
  for (const Case& c : {Case{SslMap(), true}, Case{WgMap(), false},
                        Case{EncodableValue(EncodableMap{{"protocol", Str("openvpn")}}), false}}) {
    PluginHarness h;
    FakeBehaviour& b = c.ssl ? h.ssl->b : h.wg->b;
    b.connectOk = false;
    b.connectError = "unsupported protocol: openvpn";
    h.Start();
    Answer a = h.Call("connect", c.args);
    EXPECT_EQ(a.code, "CONNECT_FAILED");
    EXPECT_EQ(a.message, "unsupported protocol: openvpn");
    EXPECT_EQ(h.Status().value, Str("disconnected"));
    EXPECT_EQ(h.Call("getLastError").value, Str("unsupported protocol: openvpn"));
    EXPECT_TRUE(h.Call("getDataTransport").value.IsNull());
    // The slot is free again at once.
    b.connectOk = true;
    EXPECT_EQ(h.Call("connect", c.args).value, EncodableValue(true));
  }
}

TEST(Connect, RecordsAreFilledFromTheMap) {
  PluginHarness h;
  h.Start();
  EncodableMap m{{"protocol", Str("ssl")},
                 {"server", Str("gw")},
                 {"port", Str("8443")},
                 {"routes", EncodableValue(EncodableList{Str("10.0.0.0/8"),
                                                         EncodableValue(int32_t{5}),
                                                         Str("192.168.1.0/24")})},
                 {"unknownKey", Str("x")}};
  ASSERT_EQ(h.Call("connect", EncodableValue(m)).value, EncodableValue(true));
  const SslConfig& s = h.ssl->lastConfig;
  EXPECT_EQ(s.server, "gw");
  EXPECT_EQ(s.port, 443);
  EXPECT_EQ(s.sessionCookie, "");
  EXPECT_EQ(s.routes, (std::vector<std::string>{"10.0.0.0/8", "192.168.1.0/24"}));
  EXPECT_TRUE(s.dnsServers.empty());
  EXPECT_TRUE(s.splitRouting);
  EXPECT_EQ(s.mtu, 1399);

  h.Call("disconnect");
  EncodableMap w{{"server", Str("198.18.0.1")},
                 {"port", EncodableValue(int64_t{51821})},
                 {"splitRouting", EncodableValue(false)},
                 {"clientPrivateKey", Str("k")}};
  Answer a;
  ASSERT_TRUE(h.Pump([&] {
    a = h.Call("connect", EncodableValue(w));
    return a.code != "BUSY";
  }));
  ASSERT_EQ(a.value, EncodableValue(true));
  const WgConfig& g = h.wg->lastConfig;
  EXPECT_EQ(g.protocol, "wireguard");
  EXPECT_EQ(g.port, 51821);
  EXPECT_FALSE(g.splitRouting);
  EXPECT_EQ(g.clientPrivateKey, "k");
  EXPECT_EQ(g.mtu, 1380);
}

TEST(Connect, BusyWhileAConnectRuns) {
  PluginHarness h;
  Gate release;
  h.ssl->b.connectGate = &release;
  h.Start();
  auto first = h.Send("connect", SslMap());
  ASSERT_TRUE(h.Pump([&] { return h.ssl->b.connectEntered.load(); }));
  Answer busy = h.Call("connect", WgMap());
  EXPECT_EQ(busy.code, "BUSY");
  EXPECT_EQ(busy.message, "Another VPN operation is in progress");
  EXPECT_EQ(h.Status().value, Str("connecting"));
  release.Open();
  ASSERT_TRUE(h.Pump([&] { return first->count > 0; }));
  EXPECT_EQ(first->value, EncodableValue(true));
  EXPECT_EQ(h.world.journal.Count("wg.Connect"), 0u);
}

TEST(Connect, DisconnectDuringHandshakeCancelsAndHoldsTheSlotUntilCleanupEnds) {
  PluginHarness h;
  h.ssl->b.hangUntilCancel = true;
  Gate cleanupRelease;
  h.Start();
  auto connect = h.Send("connect", SslMap());
  ASSERT_TRUE(h.Pump([&] { return h.ssl->b.connectEntered.load(); }));
  h.wg->b.disconnectGate = &cleanupRelease;  // holds the cleanup in its teardown

  Answer d = h.Call("disconnect");
  EXPECT_EQ(d.value, Str("disconnected"));
  ASSERT_TRUE(h.Pump([&] { return connect->count > 0; }));
  EXPECT_EQ(connect->code, "CONNECT_FAILED");
  EXPECT_EQ(connect->message, "TLS handshake cancelled");
  EXPECT_EQ(h.Call("connect", SslMap()).code, "BUSY");  // cleanup still runs

  cleanupRelease.Open();
  h.wg->b.disconnectGate = nullptr;
  h.ssl->b.hangUntilCancel = false;
  Answer again;
  ASSERT_TRUE(h.Pump([&] {
    again = h.Call("connect", SslMap());
    return again.code != "BUSY";
  }));
  EXPECT_EQ(again.value, EncodableValue(true));
}

TEST(Connect, TunnelUpAfterDisconnectIsUndone) {
  PluginHarness h;
  Gate release;
  h.wg->b.connectGate = &release;
  h.Start();
  auto connect = h.Send("connect", WgMap());
  ASSERT_TRUE(h.Pump([&] { return h.wg->b.connectEntered.load(); }));
  EXPECT_EQ(h.Call("disconnect").value, Str("disconnected"));
  release.Open();  // the tunnel comes up after all
  ASSERT_TRUE(h.Pump([&] { return connect->count > 0; }));
  EXPECT_EQ(connect->code, "CONNECT_FAILED");
  EXPECT_EQ(connect->message, "cancelled");
  EXPECT_EQ(h.Status().value, Str("disconnected"));
  // The worker took it down, and the cleanup did so again.
  ASSERT_TRUE(h.Pump([&] { return h.world.journal.Count("wg.Disconnect") >= 2; }));
  auto ev = h.world.journal.Events();
  auto up = std::find(ev.begin(), ev.end(), "wg.Connect");
  EXPECT_NE(std::find(up, ev.end(), "wg.Disconnect"), ev.end());
  EXPECT_FALSE(h.world.wgUp);
}

// A disconnect while the connect still takes the other tunnel down: the new tunnel never
// comes up (an SSL connect would forget the cancel request it arrived before).
TEST(Connect, DisconnectDuringTheOtherTunnelsTeardownConnectsNothing) {
  for (bool ssl : {true, false}) {
    SCOPED_TRACE(ssl ? "ssl" : "wireguard");
    PluginHarness h;
    Gate teardown;
    FakeBehaviour& other = ssl ? h.wg->b : h.ssl->b;
    other.disconnectGate = &teardown;
    h.Start();
    auto connect = h.Send("connect", ssl ? SslMap() : WgMap());
    const char* otherDown = ssl ? "wg.Disconnect" : "ssl.Disconnect";
    ASSERT_TRUE(h.Pump([&] { return h.world.journal.Count(otherDown) == 1; }));
    EXPECT_EQ(h.Call("disconnect").value, Str("disconnected"));
    other.disconnectGate = nullptr;
    teardown.Open();
    ASSERT_TRUE(h.Pump([&] { return connect->count > 0; }));
    EXPECT_EQ(connect->code, "CONNECT_FAILED");
    EXPECT_EQ(connect->message, "cancelled");
    EXPECT_EQ(h.world.journal.Count("ssl.Connect") + h.world.journal.Count("wg.Connect"), 0u);
  }
}

TEST(Connect, TwoDisconnectsKeepTheSlotUntilTheSecondEnds) {
  PluginHarness h;
  Gate first;
  h.ssl->b.disconnectGate = &first;
  h.Start();
  EXPECT_EQ(h.Call("disconnect").value, Str("disconnected"));
  EXPECT_EQ(h.Call("disconnect").value, Str("disconnected"));
  EXPECT_EQ(h.Call("connect", SslMap()).code, "BUSY");
  first.Open();
  Answer a;
  ASSERT_TRUE(h.Pump([&] {
    a = h.Call("connect", SslMap());
    return a.code != "BUSY";
  }));
  EXPECT_EQ(a.value, EncodableValue(true));
  // Both cleanups ran their teardown before the connect.
  EXPECT_EQ(h.world.journal.Count("ssl.Disconnect"), 2u);
}

TEST(Connect, SslWhileWireGuardIsUpTakesWireGuardDownFirst) {
  PluginHarness h;
  h.Start();
  ASSERT_EQ(h.Call("connect", WgMap()).value, EncodableValue(true));
  ASSERT_TRUE(h.world.wgUp);
  EXPECT_EQ(h.Call("connect", SslMap()).value, EncodableValue(true));
  EXPECT_TRUE(h.world.sslUp);
  EXPECT_FALSE(h.world.wgUp);
  EXPECT_FALSE(h.world.bothUpSeen);
}

TEST(Connect, WireGuardConnectInProgressReadsConnecting) {
  // Also when an SSL connection is still recorded: the SSL tunnel it takes down is not the
  // connect's to report.
  for (bool sslBefore : {false, true}) {
    SCOPED_TRACE(sslBefore ? "after an SSL connection" : "from idle");
    PluginHarness h;
    h.ssl->b.lastError = "stale ssl error";
    h.Start();
    if (sslBefore) {
      ASSERT_EQ(h.Call("connect", SslMap()).value, EncodableValue(true));
    }
    Gate release;
    h.wg->b.connectGate = &release;
    auto connect = h.Send("connect", WgMap());
    ASSERT_TRUE(h.Pump([&] { return h.wg->b.connectEntered.load(); }));
    EXPECT_EQ(h.Status().value, Str("connecting"));
    EXPECT_EQ(h.Status().value, Str("connecting"));
    release.Open();
    ASSERT_TRUE(h.Pump([&] { return connect->count > 0; }));
    EXPECT_EQ(connect->value, EncodableValue(true));
    EXPECT_EQ(h.Status().value, Str("connected"));
  }
}

// The tunnel's report is what records its end: the text it held then stays, with no status
// query in between.
TEST(Connect, SslEndingByItselfReachesTheApp) {
  PluginHarness h;
  h.Start();
  ASSERT_EQ(h.Call("connect", SslMap()).value, EncodableValue(true));
  h.ssl->Lose("SESSION_PREEMPTED");
  {
    std::lock_guard<std::mutex> l(h.ssl->b.m);
    h.ssl->b.lastError = "later text";
  }
  EXPECT_EQ(h.Call("getLastError").value, Str("SESSION_PREEMPTED"));
  EXPECT_EQ(h.Status().value, Str("disconnected"));
  // The recorded protocol stays until the app disconnects.
  EXPECT_EQ(h.Call("getDataTransport").value, Str("tcp"));
  EXPECT_EQ(h.Status().value, Str("disconnected"));
}

TEST(Connect, WireGuardEndingByItselfReachesTheAppAndIsTakenDown) {
  PluginHarness h;
  h.Start();
  ASSERT_EQ(h.Call("connect", WgMap()).value, EncodableValue(true));
  // A status query only reads: it passes the tunnel's status on and takes nothing down.
  {
    std::lock_guard<std::mutex> l(h.wg->b.m);
    h.wg->b.status = TunnelStatus::kDisconnected;
  }
  EXPECT_EQ(h.Status().value, Str("disconnected"));
  EXPECT_EQ(h.Call("getDataTransport").value, Str("udp"));
  EXPECT_EQ(h.world.journal.Count("wg.Disconnect"), 0u);

  h.wg->Lose("wireguard-go ended");
  EXPECT_EQ(h.Status().value, Str("disconnected"));
  EXPECT_EQ(h.Call("getLastError").value, Str("wireguard-go ended"));
  EXPECT_TRUE(h.Call("getDataTransport").value.IsNull());
  // Its routes and DNS are given back on the worker slot, and the text stays.
  ASSERT_TRUE(h.Pump([&] { return h.world.journal.Count("wg.Disconnect") == 1; }));
  {
    std::lock_guard<std::mutex> l(h.wg->b.m);
    h.wg->b.lastError.clear();
  }
  ASSERT_TRUE(h.Pump([&] { return h.Call("connect", WgMap()).value == EncodableValue(true); }));
  EXPECT_EQ(h.Status().value, Str("connected"));
}

// Its report came while the connect was still being recorded, when there was nothing yet to
// take down; the connect is answered and the end handled all the same.
TEST(Connect, WireGuardEndingBeforeItsConnectIsRecordedIsTakenDown) {
  PluginHarness h;
  h.wg->lostOnConnect = "wireguard-go ended";
  h.Start();
  EXPECT_EQ(h.Call("connect", WgMap()).value, EncodableValue(true));
  ASSERT_TRUE(h.Pump([&] { return h.world.journal.Count("wg.Disconnect") == 1; }));
  EXPECT_EQ(h.Status().value, Str("disconnected"));
  EXPECT_EQ(h.Call("getLastError").value, Str("wireguard-go ended"));
}

// A teardown step that hangs is skipped after the limit; the process is then ended, and the
// stuck tunnel is left alive for the thread still inside it.
TEST(Connect, AStuckTeardownStepIsSkippedAfterItsLimit) {
  PluginHarness h;
  Gate stuck;
  std::atomic<int> abandoned{0};
  h.teardownStepLimit = std::chrono::milliseconds(200);
  h.teardownAbandoned = [&abandoned] { ++abandoned; };
  h.Start();
  ASSERT_EQ(h.Call("connect", SslMap()).value, EncodableValue(true));
  h.ssl->b.disconnectGate = &stuck;
  FakeSsl* ssl = h.ssl;
  const auto begin = std::chrono::steady_clock::now();
  h.plugin.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  EXPECT_EQ(abandoned.load(), 1);
  // The other tunnel was still taken down (once by the SSL connect, once here).
  EXPECT_EQ(h.world.journal.Count("wg.Disconnect"), 2u);
  stuck.Open();
  ASSERT_TRUE(h.Pump([&] { return ssl->Status() == TunnelStatus::kDisconnected; }));
  delete ssl;
}

TEST(Connect, ConnectWaitsForTheStartupRepair) {
  PluginHarness h;
  h.repairGate = std::make_shared<Gate>();
  Gate& repair = *h.repairGate;
  h.Start();
  auto connect = h.Send("connect", WgMap());
  // The platform thread stays free while the connect waits.
  EXPECT_EQ(h.Status().value, Str("connecting"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  h.runner.RunUntilIdle();
  EXPECT_EQ(h.world.journal.Count("wg.Connect"), 0u);
  EXPECT_EQ(connect->count, 0);
  repair.Open();
  ASSERT_TRUE(h.Pump([&] { return connect->count > 0; }));
  EXPECT_EQ(connect->value, EncodableValue(true));
  EXPECT_EQ(h.repairJournal->Count("repair"), 1u);
}

TEST(Connect, DisconnectWhileWaitingForRepairCancelsWithoutTouchingATunnel) {
  PluginHarness h;
  h.repairGate = std::make_shared<Gate>();
  Gate& repair = *h.repairGate;
  h.Start();
  auto connect = h.Send("connect", SslMap());
  h.runner.RunUntilIdle();
  EXPECT_EQ(h.Call("disconnect").value, Str("disconnected"));
  ASSERT_TRUE(h.Pump([&] { return connect->count > 0; }));
  EXPECT_EQ(connect->message, "cancelled");
  EXPECT_EQ(h.world.journal.Count("ssl.Connect"), 0u);
  repair.Open();
}

// Every connect is answered exactly once, whatever the interleaving with disconnects.
TEST(Connect, ThousandConnectDisconnectRounds) {
  PluginHarness h;
  h.Start();
  std::vector<std::shared_ptr<Answer>> connects;
  for (int i = 0; i < 1000; ++i) {
    connects.push_back(h.Send("connect", i % 2 ? SslMap() : WgMap()));
    if (i % 3 != 2) h.Send("disconnect");
    h.runner.RunOne();
  }
  ASSERT_TRUE(h.Pump([&] {
    for (auto& c : connects)
      if (c->count == 0) return false;
    return true;
  }));
  for (auto& c : connects) {
    EXPECT_EQ(c->count, 1);
    bool known = (c->kind == "ok" && c->value == EncodableValue(true)) ||
                 c->code == "BUSY" || c->code == "CONNECT_FAILED";
    EXPECT_TRUE(known) << c->kind << " " << c->code;
  }
  EXPECT_FALSE(h.world.bothUpSeen);
  // In the end the slot is free again.
  h.Call("disconnect");
  Answer last;
  ASSERT_TRUE(h.Pump([&] {
    last = h.Call("connect", WgMap());
    return last.code != "BUSY";
  }));
  EXPECT_EQ(last.value, EncodableValue(true));
}

}  // namespace
