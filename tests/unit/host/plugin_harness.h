// A VpnPlugin on fake tunnels, reached through a real method channel on a hand-pumped runner.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "fake_tunnels.h"
#include "host/vpn_plugin.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/method_channel.h"
#include "toolkit/method_result.h"
#include "toolkit/testing/manual_task_runner.h"

using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

// count stays 0 until an answer arrives, and a second answer to the same call would make it 2. The
// other fields hold the latest answer.
struct Answer {
  int count = 0;
  std::string kind;  // "ok", "error", "notimpl"
  EncodableValue value;
  std::string code;
  std::string message;
  EncodableValue details;
};

// Construct it, set the fields that steer the plugin, then call Start. Requests go through `app`,
// and their answers arrive while the test thread pumps the runner, so a test that only sleeps gets
// none.
class PluginHarness {
 public:
  PluginHarness() {
    auto ssl = std::make_unique<FakeSsl>(&world);
    auto wg = std::make_unique<FakeWg>(&world);
    // Plain pointers for the test's use; ownership passes to the plugin in Start, so they must not
    // be used after `plugin` is reset.
    this->ssl = ssl.get();
    this->wg = wg.get();
    sslOwned_ = std::move(ssl);
    wgOwned_ = std::move(wg);
    VpnPlugin::Deps deps;
    // These callbacks read the harness when they are called, so elevated and relaunchOk can be
    // changed after Start as well.
    deps.isElevated = [this] { return elevated.load(); };
    deps.relaunchElevated = [this] { return relaunchOk; };
    deps.terminateSoon = [this] { ++terminations; };
    pluginDeps_ = deps;
  }
  // The plugin goes before the rest of the harness: its fakes write to `world` and its callbacks
  // use this object.
  ~PluginHarness() { plugin.reset(); }

  // Separate from construction so a test can steer the deps (a held repair) first.
  void Start() {
    // The repair thread is detached and may outlive the harness: it shares, never borrows.
    auto gate = repairGate;
    auto journal = repairJournal;
    pluginDeps_.startupRepair = [gate, journal] {
      if (gate) gate->Wait();
      journal->Add("repair");
    };
    // Copied at this point: changing the limit or the callback after Start does not reach the
    // plugin.
    pluginDeps_.teardownStepLimit = teardownStepLimit;
    pluginDeps_.teardownAbandoned = teardownAbandoned;
    // The fakes are moved out, so Start works once per harness.
    plugin = std::make_unique<VpnPlugin>(&messenger, std::move(sslOwned_), std::move(wgOwned_),
                                         pluginDeps_);
    plugin->StartStartupRepair();
  }

  // Returns without pumping, so a test can have several calls open at once. The callbacks share
  // ownership of the Answer, so a late reply is still written to a live object, even if the test
  // has dropped its pointer.
  std::shared_ptr<Answer> Send(const std::string& method, EncodableValue args = {}) {
    auto a = std::make_shared<Answer>();
    app.InvokeMethod(
        method, std::make_unique<EncodableValue>(std::move(args)),
        std::make_unique<toolkit::MethodResultFunctions>(
            [a](const EncodableValue& v) {
              a->kind = "ok";
              a->value = v;
              ++a->count;
            },
            [a](const std::string& c, const std::string& m, const EncodableValue& d) {
              a->kind = "error";
              a->code = c;
              a->message = m;
              a->details = d;
              ++a->count;
            },
            [a] {
              a->kind = "notimpl";
              ++a->count;
            }));
    return a;
  }

  // Pumps the platform runner until `done` holds; false after 10 s.
  bool Pump(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      // Tasks run before `done` is checked, and `done` before the deadline, so a condition met in
      // the last round still counts. The short sleep gives worker threads time to post their
      // results.
      runner.RunUntilIdle();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  Answer Call(const std::string& method, EncodableValue args = {}) {
    auto a = Send(method, std::move(args));
    // After a timeout the failure is recorded, but the test goes on with an Answer whose count is
    // 0 and whose kind is empty.
    EXPECT_TRUE(Pump([&] { return a->count > 0; })) << method << " got no answer";
    return *a;
  }

  Answer Status() { return Call("getStatus"); }

  // Declared before `plugin`, so it is destroyed after it, as the fakes keep a pointer to it.
  FakeWorld world;
  std::shared_ptr<Journal> repairJournal = std::make_shared<Journal>();
  FakeSsl* ssl = nullptr;
  FakeWg* wg = nullptr;
  std::atomic<bool> elevated{true};
  bool relaunchOk = false;
  std::atomic<int> terminations{0};
  std::shared_ptr<Gate> repairGate;  // set before Start to hold the repair
  std::chrono::milliseconds teardownStepLimit{15000};
  std::function<void()> teardownAbandoned;

  toolkit::ManualTaskRunner runner;
  toolkit::InProcessMessenger messenger{&runner};
  toolkit::MethodChannel app{&messenger, VpnPlugin::kChannelName};
  std::unique_ptr<VpnPlugin> plugin;

 private:
  std::unique_ptr<FakeSsl> sslOwned_;
  std::unique_ptr<FakeWg> wgOwned_;
  VpnPlugin::Deps pluginDeps_;
};

// Builds the std::string explicitly, so that the value holds text and the pointer cannot be
// converted to another type such as bool.
inline EncodableValue Str(const char* s) { return EncodableValue(std::string(s)); }
