/*
 * Answers method calls in place of a real VPN host so that app tests can script and inspect them.
 * An incoming call is first recorded, then matched with a queued answer, a standing answer or,
 * failing both, the simulated contract. Scripted replies leave through send and the contract's
 * through its own branches; both use later for delays, so time passes only as the scheduler's
 * timers fire. The contract keeps a small connection state shared by its branches, finishConnect
 * and currentStatus, and a generation counter there makes outdated callbacks harmless.
 */
#include "tests/app_testing/fake_vpn_host.h"

#include <algorithm>

using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

namespace {

// Returns a pointer into args, so it is valid only while args lives unchanged. Null covers both
// arguments that are not a map and a missing key; a key present with a null value still yields a
// pointer.
const EncodableValue* Find(const EncodableValue& args, const std::string& key) {
  const auto* map = std::get_if<EncodableMap>(&args);
  if (!map) return nullptr;
  auto it = map->find(key);
  return it == map->end() ? nullptr : &it->second;
}

}  // namespace

bool FakeVpnHost::Call::hasMap() const { return std::holds_alternative<EncodableMap>(arguments); }

bool FakeVpnHost::Call::has(const std::string& key) const { return Find(arguments, key) != nullptr; }

// A missing key, another type and an empty string all compare equal to an empty QString; has()
// tells a missing key apart.
QString FakeVpnHost::Call::text(const std::string& key) const {
  const EncodableValue* v = Find(arguments, key);
  const auto* s = v ? std::get_if<std::string>(v) : nullptr;
  return s ? QString::fromStdString(*s) : QString();
}

qint64 FakeVpnHost::Call::integer(const std::string& key, qint64 fallback) const {
  const EncodableValue* v = Find(arguments, key);
  if (!v) return fallback;
  // Both integer widths are accepted; a bool, double or string gives the fallback and is not
  // converted.
  if (const auto* i = std::get_if<int32_t>(v)) return *i;
  if (const auto* i = std::get_if<int64_t>(v)) return *i;
  return fallback;
}

std::optional<bool> FakeVpnHost::Call::flag(const std::string& key) const {
  const EncodableValue* v = Find(arguments, key);
  const auto* b = v ? std::get_if<bool>(v) : nullptr;
  return b ? std::optional<bool>(*b) : std::nullopt;
}

// Elements that are not strings are skipped, so "a", 1, "b" gives two entries, and the result can
// be shorter than the list that was sent.
QStringList FakeVpnHost::Call::list(const std::string& key) const {
  QStringList out;
  const EncodableValue* v = Find(arguments, key);
  const auto* l = v ? std::get_if<EncodableList>(v) : nullptr;
  if (!l) return out;
  for (const auto& e : *l) {
    if (const auto* s = std::get_if<std::string>(&e)) out << QString::fromStdString(*s);
  }
  return out;
}

FakeVpnHost::FakeVpnHost(Scheduler& scheduler) : _scheduler(scheduler) {
  _channel.SetMethodCallHandler(
      [this](const toolkit::MethodCall& call, std::unique_ptr<toolkit::MethodResult> result) {
        onCall(call, std::move(result));
      });
}

FakeVpnHost::~FakeVpnHost() {
  // The handler goes first so that no new call can start a timer; the pending timers, whose
  // callbacks use this object, are then dropped without firing.
  _channel.SetMethodCallHandler(nullptr);
  _timers.clear();
}

// Affects calls that arrive later; one already waiting out its delay carries its own copy of the
// answer.
void FakeVpnHost::answer(const std::string& method, Answer a) { _answers[method] = std::move(a); }

void FakeVpnHost::answerNext(const std::string& method, Answer a) {
  _next[method].push_back(std::move(a));
}

void FakeVpnHost::setDelay(const std::string& method, int ms) { _delays[method] = ms; }

int FakeVpnHost::releaseHeld(const std::string& method, Answer a) {
  std::vector<Held> release;
  // The predicate is true for calls to keep, and an empty method keeps none. With getStatus,
  // connect, getStatus held, releasing "getStatus" leaves connect and returns 2, answered in order
  // of arrival.
  auto keep = std::stable_partition(_held.begin(), _held.end(), [&](const Held& h) {
    return !method.empty() && h.method != method;
  });
  std::move(keep, _held.end(), std::back_inserter(release));
  // The released calls leave _held before any is answered, so a reply that leads to another held
  // call cannot disturb the loop.
  _held.erase(keep, _held.end());
  for (auto& h : release) {
    if (a.kind == Answer::Kind::kContract) {
      // Delay 0 here, and send below ignores the answer's own delay: a release takes effect at
      // once, though a contract disconnect still runs its cleanup delay.
      contract(h.method, h.arguments, h.result, 0);
    } else {
      send(a, h.result);
    }
  }
  return static_cast<int>(release.size());
}

int FakeVpnHost::heldCount(const std::string& method) const {
  return static_cast<int>(std::count_if(_held.begin(), _held.end(), [&](const Held& h) {
    return method.empty() || h.method == method;
  }));
}

std::vector<FakeVpnHost::Call> FakeVpnHost::callsOf(const std::string& method) const {
  std::vector<Call> out;
  for (const auto& c : _calls) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

int FakeVpnHost::count(const std::string& method) const {
  return static_cast<int>(std::count_if(_calls.begin(), _calls.end(),
                                        [&](const Call& c) { return c.method == method; }));
}

std::vector<std::string> FakeVpnHost::methods() const {
  std::vector<std::string> out;
  for (const auto& c : _calls) out.push_back(c.method);
  return out;
}

// Leaves _status alone; the loss shows when currentStatus next compares it with _tunnelUp.
void FakeVpnHost::dropTunnel(std::string tunnelError) {
  _tunnelUp = false;
  _tunnelError = std::move(tunnelError);
}

void FakeVpnHost::forceConnected(const std::string& protocol) {
  _status = "connected";
  _protocol = protocol;
  _transport = protocol == "ssl" ? _sslTransport : "udp";
  _tunnelUp = true;
  _tunnelError.clear();
}

void FakeVpnHost::onCall(const toolkit::MethodCall& call,
                         std::unique_ptr<toolkit::MethodResult> result) {
  const std::string& method = call.method_name();
  _calls.push_back({method, *call.arguments(), _scheduler.monotonicMs()});
  // Shared ownership lets the reply be copied into std::function callbacks, _held and
  // _connectReply, which a unique_ptr would not allow.
  Result r(std::move(result));

  Answer a;
  auto queued = _next.find(method);
  // A used-up queue stays in the map as an empty deque, so finding the key is not enough before
  // front().
  if (queued != _next.end() && !queued->second.empty()) {
    a = std::move(queued->second.front());
    queued->second.pop_front();
  } else if (auto it = _answers.find(method); it != _answers.end()) {
    a = it->second;
  }
  // The answer's own delay wins, even 0. With setDelay at 3000, an answer made with after(500)
  // takes 500 ms and one without takes 3000.
  const int delay = a.delayMs >= 0 ? a.delayMs : (_delays.count(method) ? _delays[method] : 0);

  switch (a.kind) {
    case Answer::Kind::kNever:
      _held.push_back({method, *call.arguments(), r});
      return;
    case Answer::Kind::kContract:
      contract(method, *call.arguments(), r, delay);
      return;
    default:
      later(delay, [this, a, r] { send(a, r); });
      return;
  }
}

void FakeVpnHost::send(const Answer& a, const Result& r) {
  switch (a.kind) {
    case Answer::Kind::kValue: r->Success(a.value); break;
    case Answer::Kind::kError: r->Error(a.code, a.message); break;
    case Answer::Kind::kNotImplemented: r->NotImplemented(); break;
    default: break;
  }
}

void FakeVpnHost::later(int ms, std::function<void()> fn) {
  if (ms <= 0) {
    fn();
    return;
  }
  auto timer = _scheduler.createTimer();
  // The raw pointer identifies the timer for removal, since fn may add timers to _timers and shift
  // positions. Erasing the timer inside its own callback relies on the scheduler running a copy of
  // that callback, as ManualScheduler does.
  AppTimer* raw = timer.get();
  _timers.push_back(std::move(timer));
  raw->start(ms, true, [this, raw, fn = std::move(fn)] {
    fn();
    std::erase_if(_timers, [raw](const std::unique_ptr<AppTimer>& t) { return t.get() == raw; });
  });
}

std::string FakeVpnHost::currentStatus() {
  if (_status == "connecting") {
    // The host asks the SSL tunnel, which stays idle while a WireGuard connect runs.
    if (_connecting != "ssl") return "disconnected";
    return "connecting";
  }
  if (_status == "connected" && _protocol == "ssl") {
    // This query also writes: a dropped SSL tunnel turns the stored status into "disconnected" and
    // passes its error on, unless an earlier error is already stored. The WireGuard case below
    // only reports the drop and keeps _status.
    if (!_tunnelUp) {
      _status = "disconnected";
      if (_lastError.empty()) _lastError = _tunnelError;
      return _status;
    }
    return "connected";
  }
  if (_status == "connected" && _protocol == "wireguard") return _tunnelUp ? "connected" : "disconnected";
  return _status;
}

EncodableValue FakeVpnHost::transport() const {
  // connect clears _transport but not _tunnelUp or _protocol, so during a reconnect over a live
  // tunnel the lines below supply the value.
  if (!_transport.empty()) return EncodableValue(_transport);
  if (_tunnelUp && _protocol == "ssl") return EncodableValue(_sslTransport);
  if (_tunnelUp && _protocol == "wireguard") return EncodableValue("udp");
  return EncodableValue();
}

void FakeVpnHost::contract(const std::string& method, const EncodableValue& args,
                           const Result& r, int delayMs) {
  const auto* map = std::get_if<EncodableMap>(&args);
  auto reply = [this, r, delayMs](EncodableValue v) {
    later(delayMs, [r, v = std::move(v)] { r->Success(v); });
  };

  if (method == "getStatus") {
    // The status is taken when the call arrives, so a delayed reply reports the state from before
    // the delay.
    reply(EncodableValue(currentStatus()));
  } else if (method == "getLastError") {
    const std::string& e = !_lastError.empty() ? _lastError : _tunnelError;
    reply(e.empty() ? EncodableValue() : EncodableValue(e));
  } else if (method == "getDataTransport") {
    reply(transport());
  } else if (method == "getTunnelStats") {
    EncodableMap stats{{"rxBytes", EncodableValue(int64_t{_rx})},
                       {"txBytes", EncodableValue(int64_t{_tx})}};
    EncodableValue t = transport();
    if (!t.IsNull()) stats["transport"] = t;
    reply(EncodableValue(stats));
  } else if (method == "isElevated") {
    reply(EncodableValue(_elevated));
  } else if (method == "connect") {
    // Refusals come at once, as the host's do.
    if (_busy) return r->Error("BUSY", "Another VPN operation is in progress");
    if (!map) return r->Error("BAD_ARGS", "connect requires a map");
    if (!_elevated) {
      _lastError = "请以管理员身份运行客户端";
      return r->Error("NOT_ELEVATED", _lastError);
    }
    auto protocol = map->find("protocol");
    const auto* p = protocol != map->end() ? std::get_if<std::string>(&protocol->second) : nullptr;
    const bool ssl = p && *p == "ssl";
    _busy = true;
    // The callback carries this number; a disconnect raises _generation, and finishConnect then
    // ignores the overtaken connect.
    const uint64_t generation = ++_generation;
    _status = "connecting";
    _connecting = ssl ? "ssl" : "wireguard";
    _transport.clear();
    _lastError.clear();
    _connectReply = r;
    later(delayMs, [this, generation, ssl, r] { finishConnect(generation, ssl, r); });
  } else if (method == "disconnect") {
    ++_generation;
    _status = "disconnecting";
    _protocol.clear();
    _transport.clear();
    _lastError.clear();
    r->Success(EncodableValue("disconnected"));
    _status = "disconnected";
    _tunnelUp = false;
    _tunnelError.clear();
    // Taking the reply out of _connectReply ensures that the overtaken connect is answered here
    // and not again by finishConnect.
    if (Result overtaken = std::exchange(_connectReply, nullptr)) {
      _lastError = "cancelled";
      _connecting.clear();
      overtaken->Error("CONNECT_FAILED", "cancelled");
    }
    _busy = true;
    const uint64_t generation = _generation;
    later(_cleanupMs, [this, generation] {
      // Disconnect is accepted while busy, so cleanups can overlap and only the latest may clear
      // the flag. With a cleanup of 1000 ms and disconnects at 0 and 400, the callback at 1000
      // does nothing and busy ends at 1400.
      if (generation == _generation) _busy = false;
    });
  } else if (method == "applyNetworkConfig" || method == "applyDefaultRoute") {
    const bool config = method == "applyNetworkConfig";
    if (config && !map) return r->Error("BAD_ARGS", "applyNetworkConfig requires a map");
    // The outcome is fixed on arrival, whereas finishConnect reads _connectError only when the
    // connect ends.
    const std::optional<std::string> error = config ? _configError : _routeError;
    later(delayMs, [this, r, error, config] {
      if (!error) return r->Success(EncodableValue(true));
      _lastError = *error;
      r->Error(config ? "CONFIG_FAILED" : "ROUTE_FAILED", *error);
    });
  } else {
    r->NotImplemented();
  }
}

void FakeVpnHost::finishConnect(uint64_t generation, bool ssl, Result r) {
  if (generation != _generation || _connectReply != r) return;  // a disconnect came first
  _connectReply = nullptr;
  _connecting.clear();
  // Cleared before the outcome is decided, so a failed connect can be retried at once.
  _busy = false;
  if (_connectError) {
    _status = "disconnected";
    _lastError = *_connectError;
    _protocol.clear();
    r->Error("CONNECT_FAILED", *_connectError);
    return;
  }
  forceConnected(ssl ? "ssl" : "wireguard");
  _lastError.clear();
  r->Success(EncodableValue(true));
}
