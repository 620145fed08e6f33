// applyNetworkConfig, applyDefaultRoute and pingGateway.
#include <gtest/gtest.h>

#include "plugin_harness.h"

namespace {

EncodableValue SslMap() {
  return EncodableValue(EncodableMap{{"protocol", Str("ssl")}, {"server", Str("gw")}});
}

// Each row gets a fresh harness, so exactly one recorded apply belongs to it and nothing carries
// over from the row before.
TEST(Apply, ArgumentsReachTheTunnelWithTheReadersDefaults) {
  struct Case {
    const char* name;
    EncodableMap args;
    std::vector<std::string> dns;
    int mtu;
    bool split;
  };
  // A 64-bit mtu keeps its low 32 bits: 0x100000578 becomes 0x578, which is 1400. A value of the
  // wrong type counts as absent, so the text "false" and the integer 0 both leave splitRouting at
  // its default of true, and the 8 among the DNS servers is dropped while its neighbours keep
  // their order.
  const Case cases[] = {
      {"empty", {}, {}, 1380, true},
      {"mtu64AndTextBool",
       {{"mtu", EncodableValue(int64_t{0x100000578})}, {"splitRouting", Str("false")}},
       {},
       1400,
       true},
      {"zeroIsNotABool", {{"splitRouting", EncodableValue(int32_t{0})}}, {}, 1380, true},
      {"mixedDns",
       {{"dnsServers", EncodableValue(EncodableList{Str("10.0.0.53"), EncodableValue(int32_t{8}),
                                                    Str("1.1.1.1")})},
        {"splitRouting", EncodableValue(false)},
        {"mtu", EncodableValue(int32_t{1300})}},
       {"10.0.0.53", "1.1.1.1"},
       1300,
       false},
  };
  for (const Case& c : cases) {
    PluginHarness h;
    h.Start();
    Answer a = h.Call("applyNetworkConfig", EncodableValue(c.args));
    EXPECT_EQ(a.value, EncodableValue(true)) << c.name;
    // Nothing connected: the WireGuard tunnel gets it.
    std::lock_guard<std::mutex> l(h.wg->b.m);
    // Stops the test here on a mismatch, because the lines below index the first entry.
    ASSERT_EQ(h.wg->b.applies.size(), 1u) << c.name;
    EXPECT_EQ(h.wg->b.applies[0].dns, c.dns) << c.name;
    EXPECT_TRUE(h.wg->b.applies[0].routes.empty()) << c.name;
    EXPECT_EQ(h.wg->b.applies[0].mtu, c.mtu) << c.name;
    EXPECT_EQ(h.wg->b.applies[0].split, c.split) << c.name;
  }
}

// The successful connect makes SSL the recorded tunnel, and later applies follow that record. A
// failed apply is answered with the tunnel's own text and a code that depends on the method:
// ROUTE_FAILED for the route, CONFIG_FAILED for the configuration.
TEST(Apply, GoesToTheRecordedTunnelAndFailuresAreRecorded) {
  PluginHarness h;
  h.Start();
  ASSERT_EQ(h.Call("connect", SslMap()).value, EncodableValue(true));
  EXPECT_EQ(h.Call("applyNetworkConfig", EncodableValue(EncodableMap{})).value,
            EncodableValue(true));
  EXPECT_EQ(h.world.journal.Count("ssl.ApplyNetworkConfig"), 1u);

  h.ssl->b.applyOk = false;
  h.ssl->b.applyError = "no physical default gateway; refusing VPN 0.0.0.0/0 (would blackhole)";
  Answer a = h.Call("applyDefaultRoute");
  EXPECT_EQ(a.code, "ROUTE_FAILED");
  EXPECT_EQ(a.message, h.ssl->b.applyError);
  EXPECT_EQ(h.Call("getLastError").value, Str(h.ssl->b.applyError.c_str()));
  // A failed apply is recorded as the last error but does not end the connection.
  EXPECT_EQ(h.Status().value, Str("connected"));

  Answer c = h.Call("applyNetworkConfig", EncodableValue(EncodableMap{}));
  EXPECT_EQ(c.code, "CONFIG_FAILED");
  // There is no fallback: WireGuard is not tried when the SSL tunnel refuses.
  EXPECT_EQ(h.world.journal.Count("wg.ApplyNetworkConfig"), 0u);
}

TEST(Apply, AfterDisconnectGoesToWireGuard) {
  PluginHarness h;
  // The distinct error text shows which tunnel answered once the disconnect has cleared the SSL
  // record.
  h.wg->b.applyOk = false;
  h.wg->b.applyError = "WireGuard not connected";
  h.Start();
  ASSERT_EQ(h.Call("connect", SslMap()).value, EncodableValue(true));
  h.Call("disconnect");
  Answer a = h.Call("applyNetworkConfig", EncodableValue(EncodableMap{}));
  EXPECT_EQ(a.code, "CONFIG_FAILED");
  EXPECT_EQ(a.message, "WireGuard not connected");
}

TEST(Apply, RunOneAtATime) {
  PluginHarness h;
  Gate release;
  // Holds the first apply inside the tunnel, so that a second one running beside it would show up
  // in the counters.
  h.wg->b.applyGate = &release;
  h.Start();
  auto first = h.Send("applyNetworkConfig", EncodableValue(EncodableMap{}));
  auto second = h.Send("applyDefaultRoute");
  ASSERT_TRUE(h.Pump([&] { return h.wg->b.applyInside.load() == 1; }));
  // Gives the second apply time to enter wrongly; the count must still be 1 afterwards, with
  // neither call answered.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  h.runner.RunUntilIdle();
  EXPECT_EQ(h.wg->b.applyInside.load(), 1);
  EXPECT_EQ(first->count + second->count, 0);
  release.Open();
  ASSERT_TRUE(h.Pump([&] { return first->count && second->count; }));
  // The highest number ever inside at once also covers the time after the gate opened, which the
  // earlier check could not see.
  EXPECT_EQ(h.wg->b.applyMaxInside.load(), 1);
}

TEST(Apply, WaitsForTheStartupRepair) {
  PluginHarness h;
  h.repairGate = std::make_shared<Gate>();
  Gate& repair = *h.repairGate;
  h.Start();
  auto a = h.Send("applyDefaultRoute");
  // The repair is still held at its gate, so an apply that did not wait for it would reach the
  // journal during this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  h.runner.RunUntilIdle();
  EXPECT_EQ(h.world.journal.Count("wg.ApplyDefaultRoute"), 0u);
  repair.Open();
  ASSERT_TRUE(h.Pump([&] { return a->count > 0; }));
  EXPECT_EQ(a->value, EncodableValue(true));
}

TEST(Apply, DestructionWaitsForARunningApply) {
  PluginHarness h;
  Gate release;
  h.wg->b.applyGate = &release;
  h.Start();
  h.Send("applyDefaultRoute");
  ASSERT_TRUE(h.Pump([&] { return h.wg->b.applyInside.load() == 1; }));
  std::atomic<bool> released{false};
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Set before the gate opens: the apply can only finish after this store, so a destructor that
    // waited for it must find the flag true.
    released = true;
    release.Open();
  });
  // Blocks until the apply has left the tunnel. Returning early would leave the flag false, as the
  // opener sleeps for 100 ms first.
  h.plugin.reset();
  EXPECT_TRUE(released);
  // The thread uses locals of this test by reference, and destroying a std::thread that is still
  // joinable ends the process.
  opener.join();
}

// The ping goes through WireGuard even while SSL is the connected tunnel. An unreachable gateway
// is a normal answer of false, not an error, so nothing is recorded as the last error.
TEST(Ping, AlwaysThroughWireGuardAndAFailureIsFalse) {
  PluginHarness h;
  h.Start();
  ASSERT_EQ(h.Call("connect", SslMap()).value, EncodableValue(true));
  EncodableValue args(EncodableMap{{"gatewayIp", Str("10.8.0.1")}});
  EXPECT_EQ(h.Call("pingGateway", args).value, EncodableValue(true));
  EXPECT_EQ(h.wg->pingedAddress, "10.8.0.1");
  h.wg->pingOk = false;
  Answer a = h.Call("pingGateway", args);
  EXPECT_EQ(a.kind, "ok");
  EXPECT_EQ(a.value, EncodableValue(false));
  EXPECT_TRUE(h.Call("getLastError").value.IsNull());
  // A gateway that is not text is an empty address.
  EXPECT_EQ(h.Call("pingGateway", EncodableValue(EncodableMap{{"gatewayIp", EncodableValue(1)}}))
                .value,
            EncodableValue(false));
  // The ping was already set to fail, so the false above proves little; this address shows that
  // the integer was read as empty text and still passed on.
  EXPECT_EQ(h.wg->pingedAddress, "");
}

}  // namespace
