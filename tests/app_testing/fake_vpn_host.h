// A stand-in for the host's end of "com.kestrova/vpn" for app tests. By default it keeps the
// host's contract: BUSY while a connect or the cleanup after a disconnect runs, BAD_ARGS without
// an argument map, NOT_ELEVATED when not elevated, CONNECT_FAILED "cancelled" when a disconnect
// overtakes a connect, and the status quirks the app has to live with ("disconnected" while a
// WireGuard connect runs, the SSL tunnel's own state once it is up). Any method can instead be
// scripted: a value, an error, not-implemented or no answer at all, for every call or the next
// ones, after a delay on the test's scheduler. Every call is recorded with its arguments.
//
//   ManualScheduler clock;
//   FakeVpnHost host(clock);
//   PlatformVpnService vpn(host.messenger(), {.scheduler = &clock});
//   host.setDelay("connect", 3000);                       // the worker takes 3 s
//   host.answerNext("getStatus", FakeVpnHost::Answer::Never());
//   host.failConnectWith("CSTP_NO_SESSION_COOKIE");
//   clock.advance(500);
//   EXPECT_EQ(host.count("getStatus"), 1);
//   EXPECT_EQ(host.callsOf("connect")[0].text("server"), "gw.example");
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/utils/scheduler.h"
#include "toolkit/binary_messenger.h"
#include "toolkit/encodable_value.h"
#include "toolkit/method_channel.h"
#include "toolkit/method_result.h"
#include "toolkit/qt/qt_task_runner.h"

class FakeVpnHost {
 public:
  struct Call {
    std::string method;
    toolkit::EncodableValue arguments;
    qint64 atMs = 0;  // the scheduler's monotonic time when the call arrived

    bool hasMap() const;
    bool has(const std::string& key) const;
    // The argument's value read strictly by type; the fallback when missing or of another type.
    QString text(const std::string& key) const;
    qint64 integer(const std::string& key, qint64 fallback = -1) const;
    std::optional<bool> flag(const std::string& key) const;
    QStringList list(const std::string& key) const;
  };

  struct Answer {
    enum class Kind { kContract, kValue, kError, kNotImplemented, kNever };
    Kind kind = Kind::kContract;
    toolkit::EncodableValue value;
    std::string code, message;
    int delayMs = -1;  // -1: the method's delay

    static Answer Contract() { return {}; }
    static Answer Value(toolkit::EncodableValue v) { return {Kind::kValue, std::move(v), {}, {}, -1}; }
    static Answer Error(std::string code, std::string message = {}) {
      return {Kind::kError, {}, std::move(code), std::move(message), -1};
    }
    static Answer NotImplemented() { return {Kind::kNotImplemented, {}, {}, {}, -1}; }
    // Held unanswered until releaseHeld (or the fake's end, which answers NO_REPLY).
    static Answer Never() { return {Kind::kNever, {}, {}, {}, -1}; }
    Answer after(int ms) && {
      delayMs = ms;
      return std::move(*this);
    }
  };

  // The fake's own messenger, delivering on the Qt event loop (which ManualScheduler::advance
  // and QTest::qWait pump).
  explicit FakeVpnHost(Scheduler& scheduler);
  ~FakeVpnHost();
  FakeVpnHost(const FakeVpnHost&) = delete;
  FakeVpnHost& operator=(const FakeVpnHost&) = delete;

  toolkit::BinaryMessenger* messenger() { return &_messenger; }

  // --- Scripting ---
  // Every later call of method gets this answer (Answer::Contract() restores the contract).
  void answer(const std::string& method, Answer a);
  // The next call of method gets this answer; several queue up in order, before answer().
  void answerNext(const std::string& method, Answer a);
  // How long method takes: for queries the reply comes this late; for connect and the apply
  // methods this is how long the host's worker runs.
  void setDelay(const std::string& method, int ms);
  // How long the cleanup after a disconnect keeps the host busy (default 0).
  void setCleanupDelay(int ms) { _cleanupMs = ms; }
  // Answers the held calls of method (all methods when empty); returns how many.
  int releaseHeld(const std::string& method, Answer a);
  int heldCount(const std::string& method = {}) const;

  // --- The host's state, as the contract reads and writes it ---
  void setElevated(bool on) { _elevated = on; }
  // The next connects fail with CONNECT_FAILED and this tunnel error; nullopt: they succeed.
  void failConnectWith(std::optional<std::string> tunnelError) { _connectError = std::move(tunnelError); }
  void failApplyNetworkConfigWith(std::optional<std::string> e) { _configError = std::move(e); }
  void failApplyDefaultRouteWith(std::optional<std::string> e) { _routeError = std::move(e); }
  // The SSL tunnel's data transport once it is up ("tcp" or "udp"; default "udp").
  void setSslTransport(std::string t) { _sslTransport = std::move(t); }
  void setStats(int64_t rx, int64_t tx) {
    _rx = rx;
    _tx = tx;
  }
  // The tunnel that is up ends by itself (the gateway ended the session, say "SESSION_PREEMPTED").
  void dropTunnel(std::string tunnelError);
  // Sets the stored state directly, as if a connect had finished.
  void forceConnected(const std::string& protocol);
  std::string storedStatus() const { return _status; }
  std::string storedLastError() const { return _lastError; }
  bool busy() const { return _busy; }

  // --- What the app sent ---
  const std::vector<Call>& calls() const { return _calls; }
  std::vector<Call> callsOf(const std::string& method) const;
  int count(const std::string& method) const;
  std::vector<std::string> methods() const;
  void clearCalls() { _calls.clear(); }

 private:
  using Result = std::shared_ptr<toolkit::MethodResult>;
  struct Held {
    std::string method;
    toolkit::EncodableValue arguments;
    Result result;
  };

  void onCall(const toolkit::MethodCall& call, std::unique_ptr<toolkit::MethodResult> result);
  void send(const Answer& a, const Result& r);
  void later(int ms, std::function<void()> fn);
  void contract(const std::string& method, const toolkit::EncodableValue& args, const Result& r,
                int delayMs);
  void finishConnect(uint64_t generation, bool ssl, Result r);
  std::string currentStatus();
  toolkit::EncodableValue transport() const;

  Scheduler& _scheduler;
  QObject _context;
  toolkit::QtTaskRunner _runner{&_context};
  toolkit::InProcessMessenger _messenger{&_runner};
  toolkit::MethodChannel _channel{&_messenger, "com.kestrova/vpn"};

  std::map<std::string, Answer> _answers;
  std::map<std::string, std::deque<Answer>> _next;
  std::map<std::string, int> _delays;
  std::vector<Held> _held;
  std::vector<std::unique_ptr<AppTimer>> _timers;
  std::vector<Call> _calls;

  bool _elevated = true;
  std::optional<std::string> _connectError, _configError, _routeError;
  std::string _sslTransport = "udp";
  int64_t _rx = 0, _tx = 0;
  int _cleanupMs = 0;

  // The host's records.
  std::string _status = "disconnected";
  std::string _protocol;         // of the tunnel that is up
  std::string _connecting;       // protocol of the connect that runs
  std::string _transport;        // stored at the end of a connect
  std::string _lastError;
  bool _busy = false;
  uint64_t _generation = 0;
  Result _connectReply;          // the connect that runs
  bool _tunnelUp = false;
  std::string _tunnelError;
};
