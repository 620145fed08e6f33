/*
 * Drives PlatformVpnService through a fake host's message channel on a manual clock, so ticks and
 * time limits fall on known milliseconds. A test sets the host's answers, starts an operation with
 * Start or Run, moves the clock, then reads the Outcome, the host's recorded calls and the
 * published statuses. Creating the service starts its poll, so answers meant for the first tick
 * must be set before the clock moves. The gateway login is replaced by a spy, but SSL connects
 * still need some real time, which Drive gives them.
 */
#include "app/core/services/platform_vpn_service.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QTest>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "tests/app_testing/fake_vpn_host.h"
#include "tests/app_testing/manual_scheduler.h"

namespace {

using Answer = FakeVpnHost::Answer;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

// What an awaited operation ended with.
template <typename T>
struct Outcome {
  // Set last, after a result or one of the caught errors, so a loop that sees it can read the
  // other fields. An exception of another type leaves it false.
  bool done = false;
  std::optional<T> value;
  QString errorCode, errorMessage;
  // Kept apart because a malformed reply carries no code: errorCode stays empty in that case.
  bool formatError = false;
};

// Turns the end of a task into plain fields a test can check at any time. Both parameters are
// taken by value because the coroutine goes on after Start has returned, when references to
// Start's locals would dangle.
template <typename T>
QCoro::Task<void> Capture(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out) {
  try {
    out->value = co_await std::move(task);
  } catch (const ChannelError& e) {
    out->errorCode = e.code();
    out->errorMessage = e.message();
  } catch (const ChannelFormatError&) {
    out->formatError = true;
  }
  out->done = true;
}

// A separate version is needed because a void task has no result to store; true in value stands
// for a normal return.
QCoro::Task<void> CaptureVoid(QCoro::Task<void> task, std::shared_ptr<Outcome<bool>> out) {
  try {
    co_await std::move(task);
    out->value = true;
  } catch (const ChannelError& e) {
    out->errorCode = e.code();
    out->errorMessage = e.message();
  } catch (const ChannelFormatError&) {
    out->formatError = true;
  }
  out->done = true;
}

// QCoro runs a task at once up to its first real wait and lets it continue after its Task object
// is gone. The result of Capture can therefore be dropped, and the shared outcome is what the test
// watches.
template <typename T>
std::shared_ptr<Outcome<T>> Start(QCoro::Task<T> task) {
  auto out = std::make_shared<Outcome<T>>();
  Capture(std::move(task), out);
  return out;
}

std::shared_ptr<Outcome<bool>> Start(QCoro::Task<void> task) {
  auto out = std::make_shared<Outcome<bool>>();
  CaptureVoid(std::move(task), out);
  return out;
}

// An optional text's outcome in one word, for comparisons.
std::string Text(const std::shared_ptr<Outcome<std::optional<QString>>>& out) {
  if (!out->done) return "<pending>";
  if (!out->errorCode.isEmpty()) return "<error " + out->errorCode.toStdString() + ">";
  // Two levels are checked: the outer optional is empty if the call did not return, the inner one
  // if it returned no text. A malformed reply ends up here as well.
  if (!out->value || !*out->value) return "<none>";
  return out->value->value().toStdString();
}

// A gateway login that remembers what it was given and hands out a fixed cookie.
struct LoginSpy {
  QString host, path, username, password;
  int port = 0;
  // Atomic because an SSL login involves a thread of its own while the test's thread reads the
  // count.
  std::atomic<int> calls = 0;
  std::optional<QString> cookie = QString("webvpn=abc123; path=/");
};

QCoro::Task<std::optional<QString>> SpyLogin(std::optional<QString> cookie) { co_return cookie; }

QCoro::Task<std::optional<QString>> StoredKey(std::optional<QString> key) { co_return key; }

// The co_return after the throw is what makes this function a coroutine. Without it the exception
// would leave the call itself; with it the exception is kept in the task and appears when the task
// is awaited.
QCoro::Task<std::optional<QString>> FailingStore() {
  throw std::runtime_error("keyring locked");
  co_return std::nullopt;
}

// Leaves clientPrivateKey unset, which the tests of the stored key rely on.
ZuNode Node(QString url, int port, VpnProtocol protocol = VpnProtocol::ssl) {
  ZuNode n;
  n.id = 7;
  n.name = "Tokyo";
  n.url = std::move(url);
  n.port = port;
  n.protocol = protocol;
  n.serverPublicKey = "c2VydmVyLXB1YmxpYy1rZXktYmFzZTY0LXRleHQ=";
  n.dnsServers = {"10.0.0.53"};
  n.clientIpAddress = "10.7.0.2/32";
  return n;
}

class PlatformVpnServiceTest : public ::testing::Test {
 protected:
  PlatformVpnService::Deps MakeDeps() {
    PlatformVpnService::Deps deps;
    deps.scheduler = &clock;
    // The callbacks hold pointers into the fixture, so a service built from these Deps must not be
    // used after the fixture is gone.
    LoginSpy* spy = &login;
    deps.gatewayLogin = [spy](QString host, int port, QString path, QString user, QString pass) {
      spy->host = host;
      spy->port = port;
      spy->path = path;
      spy->username = user;
      spy->password = pass;
      // Counted after the arguments are stored. The cookie is read afresh on each login, so a test
      // can change it between two connects of one service.
      ++spy->calls;
      return SpyLogin(spy->cookie);
    };
    // Copied when the Deps are built, unlike the cookie: a test has to set storedKey before its
    // first call of Vpn(), and a later change does not reach the service.
    std::optional<QString> key = storedKey;
    QString* asked = &askedKey;
    deps.readSecure = [key, asked](QString name) {
      *asked = name;
      return StoredKey(key);
    };
    return deps;
  }

  // Builds the service on first use and returns the same one afterwards. The time of that first
  // call matters, since the 500 ms poll counts from it.
  PlatformVpnService& Vpn() {
    if (!vpn) {
      vpn = std::make_unique<PlatformVpnService>(host.messenger(), MakeDeps());
      QObject::connect(vpn.get(), &VpnService::statusStream,
                       [this](VpnStatus s) { published.push_back(s); });
    }
    return *vpn;
  }

  // Lets the channel's posted deliveries run without moving the clock.
  void Settle() { clock.advance(0); }

  // Moves the clock in small steps until done; the gateway login's thread gets real time.
  void Drive(int limitMs, const std::function<bool()>& done) {
    // Gives up at the limit without reporting a failure, so the caller has to check the outcome
    // itself. With a condition that is never true it simply moves the clock by the whole limit, as
    // the SSL test does for 600 ms.
    for (int t = 0; t < limitMs && !done(); t += 10) {
      clock.advance(10);
      if (!done() && t % 50 == 0) QTest::qWait(1);
    }
  }

  // Runs op to its end: time moves in small steps so replies and our limits interleave.
  template <typename T>
  std::shared_ptr<Outcome<T>> Run(QCoro::Task<T> task, int limitMs = 5000) {
    // The clock moves while the operation runs, so polls may go out and publish statuses in the
    // meantime.
    auto out = Start(std::move(task));
    Drive(limitMs, [&] { return out->done; });
    return out;
  }
  std::shared_ptr<Outcome<bool>> Run(QCoro::Task<void> task, int limitMs = 5000) {
    auto out = Start(std::move(task));
    Drive(limitMs, [&] { return out->done; });
    return out;
  }

  // Declared ahead of host, which is constructed with it; members are initialised in declaration
  // order.
  ManualScheduler clock;
  FakeVpnHost host{clock};
  LoginSpy login;
  std::optional<QString> storedKey;
  QString askedKey;
  // Declared after clock and host, so the service is destroyed before the two things it works
  // with.
  std::unique_ptr<PlatformVpnService> vpn;
  std::vector<VpnStatus> published;
};

TEST_F(PlatformVpnServiceTest, PollTicksEvery500msAndASilentHostSkipsTicksUntilTheLimit) {
  // Silences just the first poll; the next one gets the fake's usual answer, disconnected.
  host.answerNext("getStatus", Answer::Never());
  Vpn();
  clock.advance(499);
  EXPECT_EQ(host.count("getStatus"), 0);
  clock.advance(1);
  EXPECT_EQ(host.count("getStatus"), 1);
  // Ticks at 1000, 1500, 2000 find the call in flight.
  clock.advance(1999);
  EXPECT_EQ(host.count("getStatus"), 1);
  EXPECT_TRUE(published.empty());
  // At 2500 the 2 s limit passes: a silent host counts as connecting.
  clock.advance(1);
  Settle();
  EXPECT_EQ(published, std::vector<VpnStatus>{VpnStatus::connecting});
  clock.advance(500);
  ASSERT_EQ(host.count("getStatus"), 2);
  // The tick due at 2500 sends nothing, and the skipped ticks are not made up for: the poll goes
  // on at its usual pace with 3000.
  EXPECT_EQ(host.callsOf("getStatus")[1].atMs, 3000);
  Settle();
  EXPECT_EQ(published, (std::vector<VpnStatus>{VpnStatus::connecting, VpnStatus::disconnected}));
}

TEST_F(PlatformVpnServiceTest, PollPublishesOnlyChangesAndOneErrorForRepeatedFailures) {
  // The eleven replies lead to seven published values. Repeats are swallowed, and the unknown
  // text, the error and the missing method in a row count as one error. The final number, coming
  // after disconnecting, is published as a new error.
  const std::vector<Answer> replies = {
      Answer::Value("disconnected"), Answer::Value("disconnected"), Answer::Value("connecting"),
      Answer::Value(EncodableValue()),  // no reply value: disconnected
      Answer::Value("connected"),       Answer::Value("connected"),
      Answer::Value("Connected"),       // another case is no status
      Answer::Error("BOOM", "x"),       Answer::NotImplemented(),
      Answer::Value("disconnecting"),   Answer::Value(int32_t{3}),
  };
  for (const auto& a : replies) host.answerNext("getStatus", a);
  Vpn();
  // One tick per reply, so each queued answer is used by exactly one poll.
  for (size_t i = 0; i < replies.size(); ++i) clock.advance(500);
  Settle();
  EXPECT_EQ(host.count("getStatus"), static_cast<int>(replies.size()));
  EXPECT_EQ(published, (std::vector<VpnStatus>{
                           VpnStatus::disconnected, VpnStatus::connecting,
                           VpnStatus::disconnected, VpnStatus::connected, VpnStatus::error,
                           VpnStatus::disconnecting, VpnStatus::error}));
}

TEST_F(PlatformVpnServiceTest, QueriesGiveUpAfterTwoSecondsWithTheirOwnFallback) {
  Vpn();
  for (const char* m : {"getStatus", "getLastError", "getTunnelStats", "getDataTransport",
                        "disconnect"})
    host.answer(m, Answer::Never());

  // All four start at time 0, so 1999 is the last millisecond before their limits run out
  // together.
  auto status = Start(Vpn().getStatus());
  auto lastError = Start(Vpn().getLastError());
  auto stats = Start(Vpn().getTunnelStats());
  auto gone = Start(Vpn().disconnect());
  clock.advance(1999);
  EXPECT_FALSE(status->done || lastError->done || stats->done || gone->done);
  clock.advance(1);
  Settle();
  ASSERT_TRUE(status->done && lastError->done && stats->done && gone->done);
  // Asked directly, a silent host is disconnected; the poll (sent at 500) says connecting.
  EXPECT_EQ(status->value, VpnStatus::disconnected);
  EXPECT_TRUE(published.empty());
  // Reaches 2500, the limit of the poll sent at 500.
  clock.advance(500);
  EXPECT_EQ(published, std::vector<VpnStatus>{VpnStatus::connecting});
  EXPECT_EQ(Text(lastError), "<none>");
  ASSERT_TRUE(stats->value.has_value());
  EXPECT_TRUE(stats->value->isEmpty());
  // A disconnect without an answer still ends normally, so a silent host cannot keep the caller
  // waiting.
  EXPECT_EQ(gone->value, true);

  // The transport asks getDataTransport and then getTunnelStats, 2 s each.
  auto transport = Start(Vpn().getDataTransport());
  clock.advance(3999);
  EXPECT_FALSE(transport->done);
  clock.advance(1);
  EXPECT_EQ(Text(transport), "<none>");
}

TEST_F(PlatformVpnServiceTest, HostErrorsReachTheCallerWithTheirCodeAndMessage) {
  Vpn();
  host.setElevated(false);
  // WireGuard is used because it needs no gateway login, so the refusal can come straight from the
  // host.
  auto refused = Run(Vpn().connect(Node("198.18.0.1", 443, VpnProtocol::wireguard),
                                   VpnProtocol::wireguard, "u", "p", {}, true));
  EXPECT_EQ(refused->errorCode, "NOT_ELEVATED");
  EXPECT_EQ(refused->errorMessage, "请以管理员身份运行客户端");
  auto elevated = Run(Vpn().isElevated());
  EXPECT_EQ(elevated->value, false);

  host.setElevated(true);
  host.failApplyNetworkConfigWith("netlink: File exists");
  host.failApplyDefaultRouteWith("no tunnel is up");
  auto config = Run(Vpn().applyNetworkConfig(NetworkConfig{}, true));
  EXPECT_EQ(config->errorCode, "CONFIG_FAILED");
  EXPECT_EQ(config->errorMessage, "netlink: File exists");
  auto route = Run(Vpn().applyDefaultRoute());
  EXPECT_EQ(route->errorCode, "ROUTE_FAILED");

  struct Case {
    Answer answer;
    QString code;
    bool format;
  };
  const std::vector<Case> cases = {
      {Answer::Error("BAD_ARGS", "x"), "BAD_ARGS", false},
      {Answer::NotImplemented(), "NOT_IMPLEMENTED", false},
      {Answer::Error(toolkit::StandardMethodCodec::kMalformedReplyCode, "bad tag"), "", true},
  };
  for (const auto& c : cases) {
    host.answerNext("isElevated", c.answer);
    host.answerNext("getStatus", c.answer);
    host.answerNext("getLastError", c.answer);
    auto e = Run(Vpn().isElevated());
    auto s = Run(Vpn().getStatus());
    auto l = Run(Vpn().getLastError());
    // The three queries must pass on the same code for the same answer. The malformed reply leaves
    // the code empty and shows in the format flag instead.
    for (const auto* o : {&e->errorCode, &s->errorCode, &l->errorCode}) EXPECT_EQ(*o, c.code);
    EXPECT_EQ(e->formatError, c.format);
    EXPECT_EQ(s->formatError, c.format);
  }
  // Only the boolean true is elevated.
  for (const EncodableValue& v : {EncodableValue(int32_t{1}), EncodableValue("true"),
                                  EncodableValue()}) {
    host.answerNext("isElevated", Answer::Value(v));
    EXPECT_EQ(Run(Vpn().isElevated())->value, false);
  }
  // The queued answers are used up, so this one comes from the fake's own elevated state set
  // above.
  EXPECT_EQ(Run(Vpn().isElevated())->value, true);
}

TEST_F(PlatformVpnServiceTest, ConnectSplitsTheNodeAddressAndSendsEveryKey) {
  struct Case {
    QString url;
    int nodePort;
    QString server;
    int port;
    QString path;
  };
  // A port in the URL wins over the node's port unless it is the default of its scheme: 8443 beats
  // 443, but https with 443 gives way to the node's 8443, and http with 80 to 8080. An address
  // without a scheme is not split, so gw.example.com:9443 is passed on whole with the node's port.
  const std::vector<Case> cases = {
      {"https://gw.example.com:8443/portal", 443, "gw.example.com", 8443, "/portal"},
      {"https://gw.example.com:443", 8443, "gw.example.com", 8443, ""},
      {"http://gw.example.com:80/", 8080, "gw.example.com", 8080, "/"},
      {"gw.example.com", 4443, "gw.example.com", 4443, ""},
      {"gw.example.com:9443", 443, "gw.example.com:9443", 443, ""},
  };
  Vpn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.toStdString());
    // Makes the first recorded connect the one of this row; the checks after the loop then see the
    // last row's call.
    host.clearCalls();
    auto done = Run(Vpn().connect(Node(c.url, c.nodePort), VpnProtocol::ssl, "alice", "s3cret",
                                  {"10.1.0.0/16"}, false));
    ASSERT_EQ(done->value, true) << done->errorCode.toStdString();
    EXPECT_EQ(login.host, c.server);
    EXPECT_EQ(login.port, c.port);
    EXPECT_EQ(login.path, c.path);
    ASSERT_EQ(host.count("connect"), 1);
    const auto call = host.callsOf("connect")[0];
    EXPECT_EQ(call.text("server"), c.server);
    EXPECT_EQ(call.integer("port"), c.port);
    // Ends the session so that the next row's connect starts from a disconnected host.
    Run(Vpn().disconnect());
  }
  EXPECT_EQ(login.username, "alice");
  EXPECT_EQ(login.password, "s3cret");
  const auto call = host.callsOf("connect")[0];
  const auto& map = std::get<EncodableMap>(call.arguments);
  std::vector<std::string> keys;
  for (const auto& [k, v] : map) keys.push_back(k);
  // Keys without content are sent too: clientPrivateKey goes out as an empty text and is not left
  // out, so the host can count on finding every key.
  EXPECT_EQ(keys, (std::vector<std::string>{"clientIpAddress", "clientPrivateKey", "dnsServers",
                                            "port", "protocol", "routes", "server",
                                            "serverPublicKey", "sessionCookie", "splitRouting",
                                            "username"}));
  EXPECT_EQ(call.text("protocol"), "ssl");
  EXPECT_EQ(call.text("sessionCookie"), "webvpn=abc123; path=/");
  EXPECT_EQ(call.text("username"), "alice");
  EXPECT_EQ(call.list("routes"), QStringList{"10.1.0.0/16"});
  EXPECT_EQ(call.list("dnsServers"), QStringList{"10.0.0.53"});
  EXPECT_EQ(call.flag("splitRouting"), false);
  EXPECT_EQ(call.text("clientPrivateKey"), "");
}

TEST_F(PlatformVpnServiceTest, NoGatewayCookieFailsTheConnectBeforeTheHostHearsOfIt) {
  // No cookie and an empty cookie must fail alike, since neither can open a session.
  for (std::optional<QString> cookie : {std::optional<QString>(), std::optional<QString>("")}) {
    login.cookie = cookie;
    auto done = Run(Vpn().connect(Node("https://gw.example.com", 443), VpnProtocol::ssl, "u",
                                  "p", {}, true));
    EXPECT_EQ(done->errorCode, "CSTP_AUTH_FAILED");
    EXPECT_EQ(done->errorMessage, "VPN gateway authentication failed (no webvpn session cookie)");
  }
  // Both attempts reached the login, so it was the missing cookie that stopped them and not an
  // earlier check.
  EXPECT_EQ(login.calls, 2);
  EXPECT_EQ(host.count("connect"), 0);
}

TEST_F(PlatformVpnServiceTest, WireGuardTakesTheStoredKeyOnlyWhenTheNodeHasNone) {
  storedKey = QString("c3MsjiGjEYxugA==");
  Vpn();
  Settle();
  ZuNode node = Node("198.18.7.9", 51820, VpnProtocol::wireguard);
  ASSERT_EQ(Run(Vpn().connect(node, VpnProtocol::wireguard, "u", "p", {}, true))->value, true);
  // From here the node has its own key, which must win although the stored one is still available.
  node.clientPrivateKey = "bm9kZS1rZXk=";
  Run(Vpn().disconnect());
  ASSERT_EQ(Run(Vpn().connect(node, VpnProtocol::wireguard, "u", "p", {}, true))->value, true);
  const auto calls = host.callsOf("connect");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].text("clientPrivateKey"), "c3MsjiGjEYxugA==");
  EXPECT_EQ(calls[1].text("clientPrivateKey"), "bm9kZS1rZXk=");
  EXPECT_EQ(calls[0].text("protocol"), "wireguard");
  EXPECT_EQ(calls[0].text("server"), "198.18.7.9");
  EXPECT_EQ(calls[0].integer("port"), 51820);
  EXPECT_EQ(calls[0].text("sessionCookie"), "");
  // WireGuard must not go through the gateway login, which also explains the empty session cookie.
  EXPECT_EQ(login.calls, 0);
  EXPECT_EQ(askedKey, "wg_client_private_key");
}

TEST_F(PlatformVpnServiceTest, AFailingSecureStoreLeavesTheKeyEmpty) {
  PlatformVpnService::Deps deps = MakeDeps();
  deps.readSecure = [](QString) { return FailingStore(); };
  // Built directly and not through Vpn(), which would use the fixture's working store. Vpn() is
  // not called in this test, so no second service polls the same host.
  PlatformVpnService service(host.messenger(), deps);
  Settle();
  auto done = Run(service.connect(Node("198.18.7.9", 51820, VpnProtocol::wireguard),
                                  VpnProtocol::wireguard, "u", "p", {}, true));
  // The store's exception must not reach the caller: the connect goes ahead and sends an empty
  // key.
  ASSERT_EQ(done->value, true);
  EXPECT_EQ(host.callsOf("connect")[0].text("clientPrivateKey"), "");
}

TEST_F(PlatformVpnServiceTest, ADisconnectOvertakingAConnectCancelsItAndTheCleanupIsBusy) {
  // Long enough for the connect to be still running at 1200, when the disconnect is sent. The
  // cleanup delay then keeps the host occupied for another second after the cancel.
  host.setDelay("connect", 3000);
  host.setCleanupDelay(1000);
  Vpn();
  auto connect = Start(Vpn().connect(Node("198.18.7.9", 51820, VpnProtocol::wireguard),
                                     VpnProtocol::wireguard, "u", "p", {}, true));
  clock.advance(1200);
  // While the WireGuard worker runs, the host reports disconnected.
  EXPECT_EQ(published, std::vector<VpnStatus>{VpnStatus::disconnected});
  auto gone = Start(Vpn().disconnect());
  // Both operations must end without the clock moving, so the cancelled connect does not wait out
  // its 3000 ms.
  Settle();
  ASSERT_TRUE(connect->done && gone->done);
  EXPECT_EQ(connect->errorCode, "CONNECT_FAILED");
  EXPECT_EQ(connect->errorMessage, "cancelled");
  auto again = Run(Vpn().connect(Node("198.18.7.9", 51820, VpnProtocol::wireguard),
                                 VpnProtocol::wireguard, "u", "p", {}, true));
  EXPECT_EQ(again->errorCode, "BUSY");
  EXPECT_EQ(again->errorMessage, "Another VPN operation is in progress");
  // The refused second attempt leaves the earlier error in place: the host still reports
  // cancelled, not BUSY.
  EXPECT_EQ(Text(Run(Vpn().getLastError())), "cancelled");
}

TEST_F(PlatformVpnServiceTest, TheSslTunnelsOwnStateReachesThePollAndItsLastError) {
  host.setDelay("connect", 1000);
  Vpn();
  auto connect = Start(Vpn().connect(Node("https://gw.example.com", 443), VpnProtocol::ssl, "u",
                                     "p", {}, true));
  // The condition is never true, so this moves 600 ms, past the poll at 500, in small steps that
  // also give the login its real time.
  Drive(600, [] { return false; });
  // An SSL connect shows as connecting, unlike a WireGuard one.
  EXPECT_EQ(published, (std::vector<VpnStatus>{VpnStatus::connecting}));
  Drive(1000, [&] { return connect->done; });
  ASSERT_EQ(connect->value, true);
  // Enough for one more poll, which picks up the finished connect.
  clock.advance(500);
  EXPECT_EQ(published, (std::vector<VpnStatus>{VpnStatus::connecting, VpnStatus::connected}));

  // The gateway ends the session: the host reports the tunnel's state and keeps its error.
  host.dropTunnel("SESSION_PREEMPTED");
  clock.advance(500);
  // A session ended by the gateway is published as disconnected and not as error; the reason is
  // available through getLastError.
  EXPECT_EQ(published.back(), VpnStatus::disconnected);
  EXPECT_EQ(Text(Run(Vpn().getLastError())), "SESSION_PREEMPTED");
  EXPECT_EQ(host.storedStatus(), "disconnected");
}

TEST_F(PlatformVpnServiceTest, DataTransportFallsBackToStatsThenToTheRememberedOne) {
  Vpn();
  host.answerNext("getDataTransport", Answer::Value("tcp"));
  EXPECT_EQ(Text(Run(Vpn().getDataTransport())), "tcp");

  // A reply without a value sends the query on to the statistics, whose transport entry is
  // returned and also remembered, taking the place of tcp.
  host.answerNext("getDataTransport", Answer::Value(EncodableValue()));
  host.answerNext("getTunnelStats",
                  Answer::Value(EncodableMap{{"rxBytes", EncodableValue(int64_t{5})},
                                             {"transport", EncodableValue("udp")}}));
  EXPECT_EQ(Text(Run(Vpn().getDataTransport())), "udp");

  // Neither answers: the remembered one; an error is swallowed the same way.
  host.answerNext("getDataTransport", Answer::Value("dtls"));
  // The direct answer dtls is not accepted as a transport, and the empty statistics name none, so
  // udp from the step before is used.
  host.answerNext("getTunnelStats", Answer::Value(EncodableMap{}));
  EXPECT_EQ(Text(Run(Vpn().getDataTransport())), "udp");
  host.answerNext("getDataTransport", Answer::Error("BOOM", "x"));
  EXPECT_EQ(Text(Run(Vpn().getDataTransport())), "udp");

  // Disconnecting forgets the remembered transport; otherwise the next query would still say udp
  // for a tunnel that is gone.
  Run(Vpn().disconnect());
  host.answerNext("getDataTransport", Answer::Value(EncodableValue()));
  EXPECT_EQ(Text(Run(Vpn().getDataTransport())), "<none>");

  host.setStats(1234, 99);
  host.forceConnected("ssl");
  const QVariantMap up = *Run(Vpn().getTunnelStats())->value;
  EXPECT_EQ(up.value("rxBytes").toLongLong(), 1234);
  EXPECT_EQ(up.value("txBytes").toLongLong(), 99);
  EXPECT_EQ(up.value("transport").toString(), "udp");
}

TEST_F(PlatformVpnServiceTest, ApplyNetworkConfigSendsItsMapWith1380WhenNoMtuIsGiven) {
  Vpn();
  NetworkConfig config;
  config.dnsServers = {"10.0.0.53", "10.0.0.54"};
  config.routes = {"10.1.0.0/16", "10.2.0.0/16"};
  ASSERT_EQ(Run(Vpn().applyNetworkConfig(config, true))->value, true);
  // Set for the second call alone, so the pair shows both paths: 1380 when the value is missing,
  // the given 1300 unchanged otherwise.
  config.mtu = 1300;
  ASSERT_EQ(Run(Vpn().applyNetworkConfig(config, false))->value, true);
  ASSERT_EQ(Run(Vpn().applyDefaultRoute())->value, true);
  const auto calls = host.callsOf("applyNetworkConfig");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].integer("mtu"), 1380);
  EXPECT_EQ(calls[1].integer("mtu"), 1300);
  EXPECT_EQ(calls[0].flag("splitRouting"), true);
  EXPECT_EQ(calls[1].flag("splitRouting"), false);
  EXPECT_EQ(calls[0].list("dnsServers"), config.dnsServers);
  EXPECT_EQ(calls[0].list("routes"), config.routes);
  // The default route call carries no argument map at all, unlike the configuration calls.
  EXPECT_FALSE(host.callsOf("applyDefaultRoute")[0].hasMap());
}

TEST_F(PlatformVpnServiceTest, DisposeStopsThePollAndNoLateReplyReachesAnything) {
  host.answerNext("getStatus", Answer::Never());
  host.answer("connect", Answer::Never());
  Vpn();
  clock.advance(500);
  ASSERT_EQ(host.count("getStatus"), 1);
  auto connect = Start(Vpn().connect(Node("198.18.7.9", 51820, VpnProtocol::wireguard),
                                     VpnProtocol::wireguard, "u", "p", {}, true));
  Settle();
  // One held getStatus from the poll and one held connect: both must be waiting at the moment of
  // the dispose.
  ASSERT_EQ(host.heldCount(), 2);

  Vpn().dispose();
  Settle();
  // Covers the poll's timer and the time limits of waiting calls; one left running would fire into
  // a disposed service.
  EXPECT_EQ(clock.activeTimers(), 0);
  // The connect's caller hears that nobody will answer; the poll publishes nothing.
  ASSERT_TRUE(connect->done);
  EXPECT_EQ(connect->errorCode, "ABANDONED");
  host.releaseHeld("", Answer::Value("connected"));
  // Time for ten more ticks, yet the count of getStatus calls stays at one and the late connected
  // is not published.
  clock.advance(5000);
  EXPECT_EQ(host.count("getStatus"), 1);
  EXPECT_TRUE(published.empty());

  // Gone altogether, with a call still waiting: its reply and limit find nothing.
  host.answer("getLastError", Answer::Never());
  auto other = std::make_unique<PlatformVpnService>(host.messenger(), MakeDeps());
  auto late = Start(other->getLastError());
  Settle();
  ASSERT_EQ(host.heldCount("getLastError"), 1);
  // Destroys the service while the host still holds its call. The reply released next and the
  // limit that would pass within the following 3000 ms must not touch the destroyed object.
  other.reset();
  host.releaseHeld("getLastError", Answer::Value("late"));
  clock.advance(3000);
  // Not <pending>: the caller's query has ended with its empty fallback and does not hang, and the
  // late text did not get through.
  EXPECT_EQ(Text(late), "<none>");
}

}  // namespace
