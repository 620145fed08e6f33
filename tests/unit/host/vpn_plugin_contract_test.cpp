// The channel contract: every method's answer with nothing connected, the refusals, the readers.
#include <gtest/gtest.h>

#include "host/channel_args.h"
#include "plugin_harness.h"

namespace {

// One row of the contract table. The defaults let an "ok" row stop after its value, an "error" row
// passes {} for the value it does not have, and a "notimpl" row ends at the kind because nothing
// else is compared for it.
struct ContractCase {
  const char* name;
  const char* method;
  EncodableValue args;
  const char* kind;
  EncodableValue value = {};    // for "ok"
  const char* code = "";        // for "error"
  const char* message = "";
};

class ContractTest : public ::testing::TestWithParam<ContractCase> {};

// Runs once for each row on a new plugin with no tunnel connected. The kind is asserted first, as
// it decides which of the other fields mean anything.
TEST_P(ContractTest, AnswersAtOnce) {
  const ContractCase& c = GetParam();
  PluginHarness h;
  h.Start();
  Answer a = h.Call(c.method, c.args);
  EXPECT_EQ(a.count, 1);
  ASSERT_EQ(a.kind, c.kind) << a.code << " " << a.message;
  if (a.kind == std::string("ok")) {
    EXPECT_EQ(a.value, c.value);
  }
  if (a.kind == std::string("error")) {
    EXPECT_EQ(a.code, c.code);
    EXPECT_EQ(a.message, c.message);
    // Errors carry only a code and a message; the details stay null.
    EXPECT_TRUE(a.details.IsNull());
  }
}

const EncodableValue kNull;
// Has no transport entry, unlike the statistics of a connected tunnel. The zeros must be int64_t,
// since an EncodableValue holding an int32_t 0 does not compare equal to one holding an int64_t 0.
const EncodableMap kNoTraffic{{"rxBytes", EncodableValue(int64_t{0})},
                              {"txBytes", EncodableValue(int64_t{0})}};
const EncodableMap kKeys{{"privateKey", Str("cHJpdmF0ZQ==")}, {"publicKey", Str("cHVibGlj")}};

// Method names match exactly, so a different case or an extra character is not implemented rather
// than an error. Null arguments are refused by connect but accepted by pingGateway, which then
// answers false. The first field of a row becomes part of the test name, so it must be unique and
// hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    NothingConnected, ContractTest,
    ::testing::Values(
        ContractCase{"isElevated", "isElevated", kNull, "ok", EncodableValue(true)},
        ContractCase{"getStatus", "getStatus", kNull, "ok", Str("disconnected")},
        ContractCase{"getLastError", "getLastError", kNull, "ok", kNull},
        ContractCase{"getDataTransport", "getDataTransport", kNull, "ok", kNull},
        ContractCase{"getTunnelStats", "getTunnelStats", kNull, "ok", EncodableValue(kNoTraffic)},
        ContractCase{"generateKeyPair", "generateKeyPair", kNull, "ok", EncodableValue(kKeys)},
        ContractCase{"disconnect", "disconnect", kNull, "ok", Str("disconnected")},
        ContractCase{"restartDeclined", "restartElevated", kNull, "ok", EncodableValue(false)},
        ContractCase{"pingWithoutArgs", "pingGateway", kNull, "ok", EncodableValue(false)},
        ContractCase{"connectList", "connect", EncodableValue(EncodableList{Str("ssl")}), "error",
                     {}, "BAD_ARGS", "connect requires a map"},
        ContractCase{"connectNull", "connect", kNull, "error", {}, "BAD_ARGS",
                     "connect requires a map"},
        ContractCase{"applyText", "applyNetworkConfig", Str("x"), "error", {}, "BAD_ARGS",
                     "applyNetworkConfig requires a map"},
        ContractCase{"applyWithNothingUp", "applyDefaultRoute", kNull, "ok",
                     EncodableValue(true)},
        ContractCase{"wrongCase", "GetStatus", kNull, "notimpl"},
        ContractCase{"longerName", "getStatus2", kNull, "notimpl"},
        ContractCase{"unknown", "frobnicate", EncodableValue(EncodableMap{}), "notimpl"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Contract, NotElevatedRefusesConnectAndRecordsTheText) {
  PluginHarness h;
  h.elevated = false;
  h.Start();
  // The map check comes first, also when not elevated.
  EXPECT_EQ(h.Call("connect", Str("ssl")).code, "BAD_ARGS");
  // A valid map gets past the first check, so this call reaches the elevation check.
  Answer a = h.Call("connect", EncodableValue(EncodableMap{{"protocol", Str("ssl")}}));
  EXPECT_EQ(a.code, "NOT_ELEVATED");
  EXPECT_EQ(a.message, "请以管理员身份运行客户端");
  EXPECT_EQ(h.Call("getLastError").value, Str("请以管理员身份运行客户端"));
  EXPECT_EQ(h.Status().value, Str("disconnected"));
  // The refusal comes before any tunnel is touched.
  EXPECT_EQ(h.world.journal.Count("ssl.Connect"), 0u);
}

// A key failure uses the same error record as the connection methods, so getLastError returns its
// text afterwards.
TEST(Contract, KeyFailureIsRecorded) {
  PluginHarness h;
  h.wg->keyOk = false;
  h.Start();
  Answer a = h.Call("generateKeyPair");
  EXPECT_EQ(a.code, "KEY_FAILED");
  EXPECT_EQ(a.message, "BCryptGenRandom failed");
  EXPECT_EQ(h.Call("getLastError").value, Str("BCryptGenRandom failed"));
}

// With no error recorded by the plugin itself, the tunnels' texts are read at each call, and SSL
// goes before WireGuard: "wg text" shows only as long as the SSL text is empty.
TEST(Contract, LastErrorFallsBackToTheTunnels) {
  PluginHarness h;
  h.wg->b.lastError = "wg text";
  h.Start();
  EXPECT_EQ(h.Call("getLastError").value, Str("wg text"));
  h.ssl->b.lastError = "ssl text";
  EXPECT_EQ(h.Call("getLastError").value, Str("ssl text"));
}

TEST(Contract, RestartElevatedHidesEndsAndTerminates) {
  PluginHarness h;
  h.relaunchOk = true;
  h.Start();
  int hidden = 0, ended = 0;
  // Counting in both handlers shows that a successful relaunch calls each exactly once, besides
  // the single termination.
  h.plugin->SetRestartHandlers([&] { ++hidden; }, [&] { ++ended; });
  EXPECT_EQ(h.Call("restartElevated").value, EncodableValue(true));
  EXPECT_EQ(hidden, 1);
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(h.terminations, 1);
}

// When the relaunch does not happen, the app must keep running: the window is not hidden and the
// process is not terminated.
TEST(Contract, RestartDeclinedLeavesTheWindow) {
  PluginHarness h;
  h.Start();
  int hidden = 0;
  h.plugin->SetRestartHandlers([&] { ++hidden; }, [] {});
  EXPECT_EQ(h.Call("restartElevated").value, EncodableValue(false));
  EXPECT_EQ(hidden, 0);
  EXPECT_EQ(h.terminations, 0);
}

// ---- argument readers ----

TEST(ArgReaders, NeverConvertATypeAndTakeTheDefault) {
  // The defaults passed below mostly differ from the stored values, so a result shows whether the
  // entry was read or replaced by the default.
  EncodableMap m{{"s", Str("text")},
                 {"i32", EncodableValue(int32_t{-7})},
                 {"i64", EncodableValue(int64_t{0x100000005})},
                 {"neg64", EncodableValue(int64_t{-2})},
                 {"b", EncodableValue(false)},
                 {"numText", Str("8443")},
                 {"zero", EncodableValue(int32_t{0})},
                 {"dbl", EncodableValue(3.0)},
                 {"list", EncodableValue(EncodableList{Str("a"), EncodableValue(int32_t{1}),
                                                       EncodableValue(), Str("b")})},
                 {"nested", EncodableValue(EncodableMap{{"s", Str("inner")}})}};
  EXPECT_EQ(ArgString(m, "s"), "text");
  EXPECT_EQ(ArgString(m, "i32"), "");
  EXPECT_EQ(ArgString(m, "missing"), "");
  // The inner map has its own "s", but a reader does not look inside nested maps.
  EXPECT_EQ(ArgString(m, "nested"), "");

  EXPECT_EQ(ArgInt(m, "i32", 9), -7);
  EXPECT_EQ(ArgInt(m, "i64", 9), 5);  // low 32 bits
  // Keeping the low 32 bits preserves small negative numbers: -2 ends in 0xFFFFFFFE, which is -2
  // again as an int.
  EXPECT_EQ(ArgInt(m, "neg64", 9), -2);
  EXPECT_EQ(ArgInt(m, "numText", 443), 443);
  // Even a whole-number double is not an integer here, so 3.0 gives the default.
  EXPECT_EQ(ArgInt(m, "dbl", 443), 443);
  EXPECT_EQ(ArgInt(m, "b", 443), 443);
  EXPECT_EQ(ArgInt(m, "missing", 51820), 51820);

  EXPECT_FALSE(ArgBool(m, "b", true));
  // An integer 0 is not taken as false; only a real bool overrides the default.
  EXPECT_TRUE(ArgBool(m, "zero", true));
  EXPECT_TRUE(ArgBool(m, "s", true));
  EXPECT_TRUE(ArgBool(m, "missing", true));

  // The integer and the null are skipped without ending the list, so "b" after them is still
  // returned.
  EXPECT_EQ(ArgStringList(m, "list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ArgStringList(m, "s").empty());
  EXPECT_TRUE(ArgStringList(m, "missing").empty());
}

}  // namespace
