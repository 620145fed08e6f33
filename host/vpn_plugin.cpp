/*
 * Answers the app's method-channel calls and drives the SSL and WireGuard tunnels for it. Status,
 * error and statistics queries are answered on the calling thread, while applies and pings run on
 * detached threads that carry the Reply with them. The recorded status, protocol and transport are
 * read under state_mutex_, copied, and then combined with what the tunnels report live.
 * Destruction silences the callbacks first, then cancels, waits for the threads and takes the
 * tunnels down last.
 */
#include "host/vpn_plugin.h"

#include <unistd.h>

#include <chrono>
#include <system_error>

#include "host/channel_args.h"
#include "host/debug_log.h"
#include "host/self_test/self_test.h"
#include "host/startup_repair.h"
#include "platform/process/elevation.h"
#include "platform/process/relaunch.h"
#include "platform/crypto/wipe.h"

using toolkit::EncodableMap;
using toolkit::EncodableValue;

namespace {

constexpr const char* kNotElevatedText = "请以管理员身份运行客户端";

}  // namespace

// Opened once the start-up repair has ended; connects and applies wait for it so the repair
// can never remove what a new connection installs.
struct VpnPlugin::StartupGate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;

  // Sets the flag under the mutex, so a waiter that has just found it false cannot miss the
  // notification.
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    opened.notify_all();
  }
};

VpnPlugin::VpnPlugin(toolkit::BinaryMessenger* messenger, std::unique_ptr<SslTunnelControl> ssl,
                     std::unique_ptr<WgTunnelControl> wg)
    : VpnPlugin(messenger, std::move(ssl), std::move(wg), Deps{}) {}

// An unset dependency gets its real implementation, so a caller may replace only some. Both
// tunnels must be non-null, as they are used right here; a null messenger just means no channel.
VpnPlugin::VpnPlugin(toolkit::BinaryMessenger* messenger, std::unique_ptr<SslTunnelControl> ssl,
                     std::unique_ptr<WgTunnelControl> wg, Deps deps)
    : wg_(std::move(wg)),
      ssl_(std::move(ssl)),
      deps_(std::move(deps)),
      startup_gate_(std::make_shared<StartupGate>()) {
  if (!deps_.isElevated) deps_.isElevated = [] { return platform::process::IsElevated(); };
  if (!deps_.relaunchElevated) {
    deps_.relaunchElevated = [] {
      std::string err;
      bool ok = platform::process::RelaunchElevated(
          {"--elevated-relaunch", "--connect-after-elevate"}, &err);
      if (!ok) DebugLog("restartElevated relaunch failed: " + err);
      return ok;
    };
  }
  if (!deps_.terminateSoon) {
    deps_.terminateSoon = [] {
      // A thread of its own lets the call return at once, so RestartElevated can still send its
      // reply within the 200 ms. _exit then skips destructors and atexit handlers.
      std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        _exit(0);
      }).detach();
    };
  }
  if (!deps_.startupRepair) deps_.startupRepair = [] { StartupRepair().Run(); };

  if (messenger) {
    channel_ = std::make_unique<toolkit::MethodChannel>(messenger, kChannelName);
    channel_->SetMethodCallHandler(
        [this](const toolkit::MethodCall& call, std::unique_ptr<toolkit::MethodResult> result) {
          HandleMethod(call, std::move(result));
        });
  }
  // Both handlers capture this, which is why the destructor clears them before anything else is
  // taken down.
  ssl_->SetLostHandler([this](const std::string& text) { SslTunnelLost(text); });
  wg_->SetLostHandler([this](const std::string& text) { WireGuardTunnelLost(text); });
  DebugLog("VpnPlugin registered");
}

// Opens the gate on each way out: after the repair returns, after it throws, and when the thread
// cannot start. A gate left closed would hold WaitForStartupRepair until its abort answers true.
void VpnPlugin::StartStartupRepair() {
  // The repair thread shares only the gate, so it may outlive the plugin.
  auto gate = startup_gate_;
  auto repair = deps_.startupRepair;
  try {
    std::thread([gate, repair] {
      try {
        // An exception leaving a thread function would end the whole process.
        repair();
      } catch (...) {
        DebugLog("StartupOrphanCleanup threw (ignored)");
      }
      DebugLog("StartupOrphanCleanup done");
      gate->Open();
    }).detach();
  } catch (const std::system_error& e) {
    DebugLog(std::string("StartupOrphanCleanup thread failed: ") + e.what());
    gate->Open();
  }
}

void VpnPlugin::StartSelfTest() {
  stop_ = false;
  // The watcher works on this very object, so the destructor has to join it. Assigning to a thread
  // that is still joinable calls std::terminate, so an earlier watcher must be joined before
  // another start.
  self_test_ = std::thread(AutotestWatcher, std::ref(*this));
}

namespace {

// Runs `step` on a thread of its own and waits at most `limit` for it. False, logged, when it
// is still running then: the thread is left to finish on its own.
bool RunTeardownStep(const char* name, std::function<void()> step,
                     std::chrono::milliseconds limit) {
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared ownership lets a late runner set the flag after this function has timed out and
  // returned.
  auto done = std::make_shared<Done>();
  std::thread runner;
  try {
    runner = std::thread([done, step = std::move(step), name] {
      try {
        step();
      } catch (...) {
        // A step that throws still counts as finished: the flag is set below either way and the
        // caller gets true.
        DebugLog(std::string("VpnPlugin teardown ") + name + " threw (ignored)");
      }
      std::lock_guard<std::mutex> lock(done->mutex);
      done->done = true;
      done->cv.notify_all();
    });
  } catch (const std::system_error&) {
    return false;  // the step was moved from; the caller treats it as skipped
  }
  bool finished;
  {
    std::unique_lock<std::mutex> lock(done->mutex);
    // The predicate covers a step that ended before the wait began, as well as spurious wake-ups.
    finished = done->cv.wait_for(lock, limit, [&done] { return done->done; });
  }
  if (finished) {
    // Short, because setting the flag is the last thing the runner does.
    runner.join();
    return true;
  }
  // Destroying a joinable std::thread would call std::terminate.
  runner.detach();
  DebugLog(std::string("VpnPlugin teardown: ") + name + " still running after " +
           std::to_string(limit.count()) + " ms; skipped");
  return false;
}

}  // namespace

// The five bounded steps run one after another, so together they can take five times
// teardownStepLimit; with a limit of 1 second that is 5 seconds. The tunnels come last because the
// threads waited for before them may still be using them.
VpnPlugin::~VpnPlugin() {
  if (channel_) channel_->SetMethodCallHandler(nullptr);
  // Waits for a handler that runs; a tunnel left behind below can call none.
  ssl_->SetLostHandler(nullptr);
  wg_->SetLostHandler(nullptr);
  {
    // Changed together under the lock, so code holding worker_mutex_ sees all three changes or
    // none.
    std::lock_guard<std::mutex> lock(worker_mutex_);
    stop_ = true;
    cancel_ = true;
    ++generation_;
  }
  ssl_->RequestCancel();
  const auto limit = deps_.teardownStepLimit;
  // Each step is bounded, so a stuck one cannot keep the others (and the exit) from happening.
  bool threadsEnded = RunTeardownStep("self-test watcher", [this] {
    if (self_test_.joinable()) self_test_.join();
  }, limit);
  // The earlier result stands on the right of &&, so this step runs even after a failed one; on
  // the left it would be short-circuited away.
  threadsEnded = RunTeardownStep("worker", [this] {
    // Joined outside the lock: the thread takes worker_mutex_ once more at its end.
    std::thread last;
    {
      std::lock_guard<std::mutex> lock(worker_mutex_);
      last = std::move(worker_);
    }
    if (last.joinable()) last.join();
  }, limit) && threadsEnded;
  threadsEnded = RunTeardownStep("apply and ping workers", [this] {
    std::unique_lock<std::mutex> lock(detached_mutex_);
    // Detached threads cannot be joined, so their count reaching zero is what shows that they have
    // ended.
    detached_done_.wait(lock, [this] { return detached_running_ == 0; });
  }, limit) && threadsEnded;
  // The tunnels themselves: reached by pointer only, so a stuck one can be left behind alive.
  SslTunnelControl* ssl = ssl_.get();
  WgTunnelControl* wg = wg_.get();
  bool sslDown = RunTeardownStep("SslTunnel::Disconnect", [ssl] { ssl->Disconnect(); }, limit);
  bool wgDown = RunTeardownStep("WgTunnel::Disconnect", [wg] { wg->Disconnect(); }, limit);
  if (threadsEnded && sslDown && wgDown) return;
  // A skipped step's thread still runs in these objects; they must outlive it.
  if (!sslDown) (void)ssl_.release();
  if (!wgDown) (void)wg_.release();
  DebugLog("VpnPlugin teardown incomplete; ending the process");
  if (deps_.teardownAbandoned) {
    deps_.teardownAbandoned();
  } else {
    // Ends the process before the members are destroyed, since a thread left running may still use
    // them.
    _exit(0);
  }
}

void VpnPlugin::SetRestartHandlers(std::function<void()> hideWindow,
                                   std::function<void()> endLoop) {
  std::lock_guard<std::mutex> lock(restart_mutex_);
  hide_window_ = std::move(hideWindow);
  end_loop_ = std::move(endLoop);
}

// True once the gate is open, false when abort says so first. An open gate is answered without
// asking abort, so a caller that can be cancelled checks that separately. abort runs with the
// gate's mutex held and must not wait for Open.
bool VpnPlugin::WaitForStartupRepair(const std::function<bool()>& abort) {
  std::unique_lock<std::mutex> lock(startup_gate_->mutex);
  while (!startup_gate_->open) {
    if (abort()) return false;
    // Open wakes the wait at once, but abort has no signal of its own; the 50 ms limit is how soon
    // it is asked again.
    startup_gate_->opened.wait_for(lock, std::chrono::milliseconds(50));
  }
  return true;
}

// Takes state_mutex_, which is not recursive, so callers must not hold it.
void VpnPlugin::RecordLastError(const std::string& text) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  last_error_ = text;
}

void VpnPlugin::HandleMethod(const toolkit::MethodCall& call,
                             std::unique_ptr<toolkit::MethodResult> result) {
  // A copyable handle, so a worker can answer after this function has returned while the failure
  // branch here can still use it.
  Reply reply(std::move(result));
  const std::string& method = call.method_name();
  static const EncodableValue kNull;
  const EncodableValue& args = call.arguments() ? *call.arguments() : kNull;
  // Null for missing arguments and for anything that is not a map, so each branch tests it before
  // use.
  const EncodableMap* map = std::get_if<EncodableMap>(&args);
  static const EncodableMap kEmpty;

  if (method == "isElevated") {
    reply->Success(EncodableValue(deps_.isElevated()));
  } else if (method == "restartElevated") {
    RestartElevated(reply);
  } else if (method == "getStatus") {
    reply->Success(GetStatus());
  } else if (method == "getLastError") {
    reply->Success(GetLastError());
  } else if (method == "getDataTransport") {
    DebugLog("HandleMethod getDataTransport");
    reply->Success(GetDataTransport());
  } else if (method == "disconnect") {
    DisconnectAsync(reply);
  } else if (method == "applyNetworkConfig") {
    DebugLog("HandleMethod applyNetworkConfig");
    if (!map) {
      reply->Error("BAD_ARGS", "applyNetworkConfig requires a map");
      return;
    }
    auto dns = ArgStringList(*map, "dnsServers");
    auto routes = ArgStringList(*map, "routes");
    int mtu = ArgInt(*map, "mtu", 1380);
    bool split = ArgBool(*map, "splitRouting", true);
    // False means no worker will answer, so the error is recorded and sent from here.
    if (!StartDetached([this, reply, dns, routes, mtu, split] {
          ApplyNetworkConfigWorker(reply, dns, routes, mtu, split);
        })) {
      RecordLastError("applyNetworkConfig thread failed to start");
      reply->Error("CONFIG_FAILED", "applyNetworkConfig thread failed to start");
    }
  } else if (method == "applyDefaultRoute") {
    DebugLog("HandleMethod applyDefaultRoute");
    if (!StartDetached([this, reply] { ApplyDefaultRouteWorker(reply); })) {
      RecordLastError("applyDefaultRoute thread failed to start");
      reply->Error("ROUTE_FAILED", "applyDefaultRoute thread failed to start");
    }
  } else if (method == "getTunnelStats") {
    DebugLog("HandleMethod getTunnelStats");
    reply->Success(GetTunnelStats());
  } else if (method == "pingGateway") {
    std::string gateway = ArgString(map ? *map : kEmpty, "gatewayIp");
    // Unlike the applies, a ping that cannot start is answered with false and leaves the last
    // error alone.
    if (!StartDetached([this, reply, gateway] { PingGatewayWorker(reply, gateway); }))
      reply->Success(EncodableValue(false));
  } else if (method == "generateKeyPair") {
    GenerateKeyPair(reply);
  } else if (method == "connect") {
    if (!map) {
      reply->Error("BAD_ARGS", "connect requires a map");
      return;
    }
    // Tested after the arguments, so a call without a map gets BAD_ARGS even when not elevated.
    // The text is also recorded, so getLastError repeats it.
    if (!deps_.isElevated()) {
      RecordLastError(kNotElevatedText);
      reply->Error("NOT_ELEVATED", kNotElevatedText);
      return;
    }
    ConnectAsync(*map, reply);
  } else {
    reply->NotImplemented();
  }
}

void VpnPlugin::RestartElevated(const Reply& reply) {
  // Comes first, so after a failed relaunch this instance keeps its window and loop and the app
  // gets false.
  if (!deps_.relaunchElevated()) {
    reply->Success(EncodableValue(false));
    return;
  }
  std::function<void()> hide, end;
  {
    // Copied so that neither handler runs under restart_mutex_; one that calls SetRestartHandlers
    // would otherwise deadlock.
    std::lock_guard<std::mutex> lock(restart_mutex_);
    hide = hide_window_;
    end = end_loop_;
  }
  if (hide) hide();
  if (end) end();
  deps_.terminateSoon();
  reply->Success(EncodableValue(true));
}

namespace {

EncodableValue Text(TunnelStatus status) { return std::string(StatusText(status)); }

}  // namespace

TunnelControl& VpnPlugin::TunnelOf(Protocol protocol) {
  // Anything but kSsl, kNone included, leads to WireGuard.
  if (protocol == Protocol::kSsl) return *ssl_;
  return *wg_;
}

// Says whether the SSL tunnel's state speaks for the plugin; the caller holds state_mutex_. With a
// WireGuard connect under way and protocol_ still kSsl the answer is false, so losing the old SSL
// tunnel does not end the new connect.
bool VpnPlugin::FollowsSslLocked() const {
  // Before SslTunnel::Connect, and for a WireGuard connect, the SSL tunnel is idle or still
  // holds the connection being replaced, whatever protocol is recorded.
  if (status_ == TunnelStatus::kConnecting && connecting_protocol_ != Protocol::kNone)
    return connecting_protocol_ == Protocol::kSsl && ssl_connect_entered_;
  return protocol_ == Protocol::kSsl;
}

EncodableValue VpnPlugin::GetStatus() {
  TunnelStatus status;
  Protocol protocol;
  bool channelConnect = false;
  bool followSsl = false;
  {
    // Released before the tunnels are asked, so this cannot block on a tunnel that is itself
    // waiting for the mutex in SslTunnelLost.
    std::lock_guard<std::mutex> lock(state_mutex_);
    status = status_;
    protocol = protocol_;
    channelConnect = status_ == TunnelStatus::kConnecting && connecting_protocol_ != Protocol::kNone;
    followSsl = FollowsSslLocked();
  }
  // SslTunnelLost leaves protocol_ set, so a recorded disconnect has to win before a tunnel is
  // consulted.
  if (status == TunnelStatus::kDisconnected) return Text(status);
  const TunnelStatus sslStatus = ssl_->Status();
  // The SSL tunnel's teardown is not shown as such: during a reconnect the app keeps seeing the
  // recorded kConnecting.
  if (sslStatus == TunnelStatus::kDisconnecting) return Text(status);
  if (followSsl) return Text(sslStatus);
  // Here the connect is for WireGuard or has not yet entered the SSL tunnel, so the recorded
  // status answers, not a tunnel being replaced.
  if (channelConnect) return Text(status);
  if (protocol == Protocol::kWireGuard) return Text(wg_->Status());
  return Text(status);
}

void VpnPlugin::SslTunnelLost(const std::string& text) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  // A loss reported by a tunnel that is being replaced, or after a disconnect, changes nothing.
  if (status_ == TunnelStatus::kDisconnected || !FollowsSslLocked()) return;
  // The protocol and transport stay until the app disconnects.
  status_ = TunnelStatus::kDisconnected;
  // The first recorded error stays, so a later, more general text does not cover it.
  if (last_error_.empty() && !text.empty()) last_error_ = text;
}

EncodableValue VpnPlugin::GetLastError() {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    text = last_error_;
  }
  // The plugin's own error goes first, then SSL's, then WireGuard's; a null value means none of
  // them has one.
  if (text.empty()) text = ssl_->LastError();
  if (text.empty()) text = wg_->LastError();
  if (text.empty()) return EncodableValue();
  return text;
}

EncodableValue VpnPlugin::GetDataTransport() {
  Protocol protocol;
  Transport recorded;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    protocol = protocol_;
    recorded = transport_;
  }
  auto answer = [](Transport t) {
    return t == Transport::kNone ? EncodableValue() : EncodableValue(std::string(TransportText(t)));
  };
  // For SSL the tunnel's current transport wins, so the app sees a DTLS upgrade or fallback.
  if (protocol == Protocol::kSsl) {
    const Transport current = ssl_->DataTransport();
    // With TLS recorded and the tunnel now on DTLS the answer is DTLS; the record counts only
    // while the tunnel reports none.
    return answer(current != Transport::kNone ? current : recorded);
  }
  // Without SSL the order is reversed: the record wins, and the tunnels are asked only when it is
  // empty.
  if (recorded != Transport::kNone) return answer(recorded);
  const Transport current = ssl_->DataTransport();
  if (current != Transport::kNone) return answer(current);
  if (protocol == Protocol::kWireGuard) return answer(wg_->DataTransport());
  return EncodableValue();
}

EncodableValue VpnPlugin::GetTunnelStats() {
  uint64_t rx = 0, tx = 0;
  Protocol protocol;
  Transport transport;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    protocol = protocol_;
    transport = transport_;
  }
  // Without an SSL connection the counters are WireGuard's.
  TunnelControl& tunnel = TunnelOf(protocol);
  tunnel.Stats(&rx, &tx);
  const Transport current = tunnel.DataTransport();
  // The live transport wins for WireGuard too, unlike in GetDataTransport.
  if (current != Transport::kNone) transport = current;
  EncodableMap stats{{"rxBytes", EncodableValue(static_cast<int64_t>(rx))},
                     {"txBytes", EncodableValue(static_cast<int64_t>(tx))}};
  // An unknown transport leaves the key out instead of sending a null.
  if (transport != Transport::kNone) stats["transport"] = std::string(TransportText(transport));
  return stats;
}

void VpnPlugin::GenerateKeyPair(const Reply& reply) {
  std::string priv, pub, err;
  if (wg_->GenerateKeyPair(&priv, &pub, &err)) {
    EncodableValue keys(EncodableMap{{"privateKey", priv}, {"publicKey", pub}});
    // The map holds its own copy, so wiping this one does not change what is sent; the map's copy
    // must last until Success has used it.
    platform::crypto::WipeSecret(priv);
    reply->Success(keys);
    // The private key is not kept: the app stores it.
    platform::crypto::WipeSecret(std::get<std::string>(std::get<EncodableMap>(keys)["privateKey"]));
    return;
  }
  RecordLastError(err);
  reply->Error("KEY_FAILED", err);
}
