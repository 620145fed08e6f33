// The relay on loopback: fake upstreams on 127.0.0.2 and 127.0.0.3, a fake clock for the
// time limits, an in-memory system DNS.
#include "host/dns/split_dns_relay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "dns_test_messages.h"
#include "platform/dns/resolv_conf_dns.h"
#include "platform/dns/resolv_conf_text.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/fake_system_dns.h"

namespace {

using dnstest::Answer;
using dnstest::Bytes;
using dnstest::Ip;
using dnstest::Query;

using FakeClock = platform::testing::FakeMonotonic;

// Port 0 lets the kernel choose one. No address reuse is set, so a port that is already taken
// shows as -1; the hand-over test uses this to probe whether the relay's port is free.
int UdpSocket(const std::string& addr, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A resolver that answers as its script says (nothing = silent) and counts what it got.
class FakeUpstream {
 public:
  using Script = std::function<std::optional<Bytes>(const Bytes&)>;
  // The thread starts only when the bind succeeded; the caller has to look at ok(), because a
  // taken port gives an object that serves nothing.
  FakeUpstream(const std::string& addr, uint16_t port) : fd_(UdpSocket(addr, port)) {
    if (fd_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  // The thread notices done_ within one 20 ms poll. It is joined before the socket closes, so it
  // never polls a descriptor that is closed or reused.
  ~FakeUpstream() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return PortOf(fd_); }
  // May be called while the thread is serving; the new script applies from the next datagram whose
  // script has not been copied yet.
  void SetScript(Script s) {
    std::lock_guard<std::mutex> lock(mu_);
    script_ = std::move(s);
  }
  int received() const { return received_; }

 private:
  void Serve() {
    uint8_t buf[4096];
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from),
                                 &flen);
      if (n <= 0) continue;
      // Counted before the script runs, so received() can rise well before the reply is sent.
      // Tests use this to know that a query has arrived at a silent or slow resolver.
      ++received_;
      Script s;
      {
        // The script is copied out and run without the lock, so one that sleeps does not block
        // SetScript.
        std::lock_guard<std::mutex> lock(mu_);
        s = script_;
      }
      if (!s) continue;
      if (std::optional<Bytes> r = s(Bytes(buf, buf + n))) {
        sendto(fd_, r->data(), r->size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
      }
    }
  }

  int fd_;
  std::atomic<bool> done_{false};
  std::atomic<int> received_{0};
  std::mutex mu_;
  Script script_;
  std::thread thread_;
};

// Repeats the id and question of whatever was asked and attaches A records even to an AAAA query;
// the addresses serve only to tell which upstream gave the answer.
FakeUpstream::Script AnswerWith(std::vector<uint32_t> addresses) {
  return [addresses](const Bytes& q) { return std::optional<Bytes>(Answer(q, addresses)); };
}

// Each test gets a running relay between a domestic and a tunnel upstream, both silent until given
// a script. Time limits follow clock_, which moves only when a test advances it, while sockets and
// waits use real time. Tests that need other settings stop relay_ and put another one from
// MakeRelay in its place.
class SplitDnsRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The domestic and tunnel resolvers need one port on two loopback addresses.
    for (int i = 0; i < 20 && !tunnel_; ++i) {
      // The kernel chooses the domestic port and the tunnel must then bind the same number on its
      // own address. If that is taken, the next round creates the new domestic socket before the
      // old one is destroyed, so it gets a different port.
      domestic_ = std::make_unique<FakeUpstream>("127.0.0.2", 0);
      tunnel_ = std::make_unique<FakeUpstream>("127.0.0.3", domestic_->port());
      if (!tunnel_->ok()) tunnel_.reset();
    }
    ASSERT_TRUE(tunnel_);
    relay_ = MakeRelay(0);
    std::string err;
    ASSERT_TRUE(relay_->Start({"127.0.0.3"}, {"198.19.100.0/24"}, "tbqnoadapter0", "", &err))
        << err;
  }
  // relay_ is still null when SetUp gave up before making it.
  void TearDown() override {
    if (relay_) relay_->Stop();
    clock_->Release();
  }

  // Builds a relay without starting it. A null `dns` means the fixture's shared dns_; a caller
  // passing its own back end has to keep it alive while the relay uses it.
  std::shared_ptr<SplitDnsRelay> MakeRelay(uint16_t listenPort, int maxInFlight = 64,
                                           platform::dns::SystemDns* dns = nullptr) {
    SplitDnsRelay::Deps s;
    s.listenPort = listenPort;
    s.domesticResolvers = {"127.0.0.2"};
    // One port serves both kinds of upstream, which is why SetUp needs the pair to match.
    s.upstreamPort = domestic_->port();
    s.maxQueriesInFlight = maxInFlight;
    s.clock = clock_;
    s.systemDns = dns ? dns : &dns_;
    s.findUplink = [](PhysicalUplink*, std::string* err) {
      *err = "none in this test";
      return false;
    };
    // The line is stored before the hook runs, and the hook runs without the lock. A hook can
    // therefore hold up the logging thread while the test still reads that line through Log().
    s.log = [this](const std::string& line) {
      {
        std::lock_guard<std::mutex> lock(log_mu_);
        log_ += line + "\n";
      }
      if (logHook_) logHook_(line);
    };
    return std::make_shared<SplitDnsRelay>(std::move(s));
  }

  // The address and port are read from relay_ on each call, so this follows a relay that a test
  // has put in place of the first.
  void SendToRelay(int fd, const Bytes& datagram) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(relay_->listen_port());
    inet_pton(AF_INET, relay_->listen_address().c_str(), &to.sin_addr);
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Sends `query` to the relay and waits up to `waitMs` of real time for its reply.
  std::optional<Bytes> Ask(const Bytes& query, int waitMs = 1500) {
    // A fresh socket for each question, so a late reply to an earlier one cannot be taken for this
    // one's.
    const int fd = UdpSocket("127.0.0.1", 0);
    SendToRelay(fd, query);
    std::optional<Bytes> out = Receive(fd, waitMs);
    close(fd);
    return out;
  }
  // Gives nothing on a timeout, on an error and for an empty datagram alike.
  static std::optional<Bytes> Receive(int fd, int waitMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return std::nullopt;
    uint8_t buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    return Bytes(buf, buf + n);
  }
  std::string Log() {
    std::lock_guard<std::mutex> lock(log_mu_);
    return log_;
  }
  // Checks every 10 ms and once more after the last sleep. The time the condition itself takes is
  // not counted, so one that calls Ask can run well past `ms`.
  static bool WaitFor(const std::function<bool()>& cond, int ms = 3000) {
    for (int i = 0; i < ms / 10; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  platform::dns::FakeSystemDns dns_;
  std::unique_ptr<FakeUpstream> domestic_, tunnel_;
  std::shared_ptr<SplitDnsRelay> relay_;
  std::mutex log_mu_;
  std::string log_;
  // Set before the relay starts, never after: called with every line, outside log_mu_.
  std::function<void(const std::string&)> logHook_;
};

TEST_F(SplitDnsRelayTest, DomesticAnswerOutsideTheRoutesGoesOutAtOnce) {
  domestic_->SetScript(AnswerWith({Ip(93, 184, 216, 34)}));
  const Bytes q = Query(0x1234, "news.example");
  std::optional<Bytes> r = Ask(q);
  ASSERT_TRUE(r) << "no reply without the clock moving";
  EXPECT_EQ(*r, Answer(q, {Ip(93, 184, 216, 34)}));
  // The reply may reach the client before the line is logged, hence the wait.
  EXPECT_TRUE(WaitFor([&] {
    return Log().find("SplitDns news.example t1 -> domestic ") != std::string::npos;
  })) << Log();
}

// The domestic answer, .5, arrives first but lies inside the routes, so the relay has to hold it
// back until the tunnel's .7 comes 50 ms later. The differing last octet shows which one was sent.
TEST_F(SplitDnsRelayTest, AddressInsideTheRoutesTakesTheTunnelAnswer) {
  domestic_->SetScript(AnswerWith({Ip(198, 19, 100, 5)}));
  tunnel_->SetScript([](const Bytes& q) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // after the domestic one
    return std::optional<Bytes>(Answer(q, {Ip(198, 19, 100, 7)}));
  });
  const Bytes q = Query(7, "intranet.example");
  std::optional<Bytes> r = Ask(q);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Answer(q, {Ip(198, 19, 100, 7)}));
  EXPECT_TRUE(WaitFor([&] { return relay_->counters().tunnel == 1; }));
}

TEST_F(SplitDnsRelayTest, SilentTunnelGivesTheDomesticAnswerAt1500ms) {
  domestic_->SetScript(AnswerWith({Ip(198, 19, 100, 5)}));
  const Bytes q = Query(8, "slow.example");
  const int fd = UdpSocket("127.0.0.1", 0);
  SendToRelay(fd, q);
  // The clock may move only once the relay has taken the query and passed it on; otherwise the
  // advance could fall before the query's own start.
  ASSERT_TRUE(WaitFor([&] { return domestic_->received() == 1 && tunnel_->received() == 1; }));
  EXPECT_FALSE(Receive(fd, 200)) << "waits for the tunnel";
  // 1499 ms must not release the answer and one more must, which pins the limit to the exact
  // millisecond.
  clock_->Advance(1499);
  EXPECT_FALSE(Receive(fd, 200));
  clock_->Advance(1);
  std::optional<Bytes> r = Receive(fd, 1500);
  close(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Answer(q, {Ip(198, 19, 100, 5)}));
}

// Neither upstream has a script here, so when the earlier 1500 ms limit passes there is no answer
// to fall back on.
TEST_F(SplitDnsRelayTest, NothingAnsweredIsDroppedAt2000ms) {
  const Bytes q = Query(9, "void.example");
  const int fd = UdpSocket("127.0.0.1", 0);
  SendToRelay(fd, q);
  ASSERT_TRUE(WaitFor([&] { return relay_->counters().accepted == 1; }));
  clock_->Advance(2000);
  ASSERT_TRUE(WaitFor([&] { return relay_->counters().drops == 1; }));
  EXPECT_FALSE(Receive(fd, 100));
  close(fd);
  EXPECT_NE(Log().find("SplitDns drop void.example t1\n"), std::string::npos) << Log();
}

// An AAAA answer carries no A record to judge by, so the relay goes by what an earlier A query for
// the same name showed. The order of the questions matters: unjudged, then judged by the A query,
// then forgotten through the route update.
TEST_F(SplitDnsRelayTest, OtherTypesFollowTheTunnelUnlessTheNameWasJudgedDomestic) {
  domestic_->SetScript(AnswerWith({Ip(93, 184, 216, 34)}));
  tunnel_->SetScript(AnswerWith({Ip(198, 19, 100, 99)}));
  const Bytes aaaa = Query(21, "cdn.example", 28);
  std::optional<Bytes> r = Ask(aaaa);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Answer(aaaa, {Ip(198, 19, 100, 99)})) << "no verdict yet: tunnel";

  ASSERT_TRUE(Ask(Query(22, "cdn.example", 1)));  // judged all-domestic
  r = Ask(Query(23, "cdn.example", 28));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Answer(Query(23, "cdn.example", 28), {Ip(93, 184, 216, 34)}));

  relay_->UpdateCidrs({"93.184.216.0/24"});  // a new route list forgets the verdicts
  r = Ask(Query(24, "cdn.example", 28));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Answer(Query(24, "cdn.example", 28), {Ip(198, 19, 100, 99)}));
}

// The mixed-case name shows that the match ignores case. The tunnel has an answer ready, so its
// count of zero proves that it was not asked, rather than asked and ignored.
TEST_F(SplitDnsRelayTest, OfficialHostsAreAskedOfTheDomesticResolverOnly) {
  domestic_->SetScript(AnswerWith({Ip(198, 19, 100, 5)}));  // even inside the routes
  tunnel_->SetScript(AnswerWith({Ip(198, 19, 100, 6)}));
  const Bytes q = Query(31, "API.kestrova.com");
  std::optional<Bytes> r = Ask(q);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Answer(q, {Ip(198, 19, 100, 5)}));
  EXPECT_EQ(tunnel_->received(), 0);
}

TEST_F(SplitDnsRelayTest, AppliedTunnelDnsServersAreAskedFromThenOn) {
  // Bound to the shared upstream port, because the relay sends to that port whatever the server's
  // address.
  FakeUpstream newer("127.0.0.4", domestic_->port());
  ASSERT_TRUE(newer.ok());
  newer.SetScript(AnswerWith({Ip(198, 19, 100, 44)}));
  relay_->UpdateTunnelDns({"127.0.0.4"});
  domestic_->SetScript(AnswerWith({Ip(198, 19, 100, 5)}));
  const Bytes q = Query(41, "inside.example");
  std::optional<Bytes> r = Ask(q);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Answer(q, {Ip(198, 19, 100, 44)}));
  EXPECT_EQ(tunnel_->received(), 0);

  // An applied empty list falls back to the public servers, as at Start (nothing is asked
  // here: they are off this machine).
  relay_->UpdateTunnelDns({});
  // Read without waiting, so the line has to be logged before UpdateTunnelDns returns.
  EXPECT_NE(Log().find("SplitDns UpdateTunnelDns n=2 first=8.8.8.8\n"), std::string::npos)
      << Log();
}

// Ten queries meet a bound of four while both upstreams are silent, so the four accepted ones keep
// their slots until the clock reaches the drop limit.
TEST_F(SplitDnsRelayTest, AFloodIsBoundedAndMalformedDatagramsAreIgnored) {
  relay_->Stop();
  relay_ = MakeRelay(0, 4);
  std::string err;
  ASSERT_TRUE(relay_->Start({"127.0.0.3"}, {}, "tbqnoadapter0", "", &err)) << err;
  const int fd = UdpSocket("127.0.0.1", 0);
  auto send = [&](const Bytes& b) { SendToRelay(fd, b); };
  Bytes response = Query(1, "a.example");
  response[2] |= 0x80;
  // Shorter than a header, empty, and a response instead of a query: none of the three may use a
  // slot, or the accepted count below would leave less room for the flood.
  send(Bytes(11, 0));
  send(Bytes());
  send(response);
  for (int i = 0; i < 10; ++i) send(Query(static_cast<uint16_t>(100 + i), "flood.example"));
  ASSERT_TRUE(WaitFor([&] { return domestic_->received() >= 4; }));
  // Gives the other six queries time to be accepted wrongly before the count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(relay_->counters().accepted, 4u);
  clock_->Advance(2000);
  ASSERT_TRUE(WaitFor([&] { return relay_->counters().drops == 4; }));
  // The bound frees up once those queries have ended.
  domestic_->SetScript(AnswerWith({Ip(93, 184, 216, 34)}));
  std::optional<Bytes> r;
  // Asks again until a reply comes, because the slots are given back on the relay's own threads
  // and the first attempt may be too early.
  ASSERT_TRUE(WaitFor([&] { return (r = Ask(Query(200, "after.example"), 200)).has_value(); }));
  close(fd);
}

// An answered query gives its slot back at once, not at its drop deadline: many more
// queries than the bound are answered in a row while the clock stands still.
TEST_F(SplitDnsRelayTest, AnAnsweredQueryFreesItsSlotAtOnce) {
  relay_->Stop();
  relay_ = MakeRelay(0, 4);
  std::string err;
  ASSERT_TRUE(relay_->Start({"127.0.0.3"}, {"198.19.100.0/24"}, "tbqnoadapter0", "", &err))
      << err;
  domestic_->SetScript(AnswerWith({Ip(93, 184, 216, 34)}));
  // Forty queries are ten times the bound of four, and with the clock still no deadline can free a
  // slot.
  for (int i = 0; i < 40; ++i) {
    const Bytes q = Query(static_cast<uint16_t>(300 + i), "row.example");
    std::optional<Bytes> r;
    // The reply may arrive just before its slot is released, so a query that found no room is sent
    // again.
    ASSERT_TRUE(WaitFor([&] { return (r = Ask(q, 300)).has_value(); }, 2000)) << i;
    EXPECT_EQ(*r, Answer(q, {Ip(93, 184, 216, 34)}));
  }
}

// One local program sends 1,000 queries in a burst (50 outstanding at a time, more than the
// 64-query bound allows in 2 s were slots held to the deadline): every one is answered.
TEST_F(SplitDnsRelayTest, ABurstOfAThousandQueriesFromOneClientIsAllAnswered) {
  domestic_->SetScript(AnswerWith({Ip(93, 184, 216, 34)}));
  const int fd = UdpSocket("127.0.0.1", 0);
  constexpr int kTotal = 1000, kWindow = 50;
  // Indexed by query id, which is the sending number 0 to 999, so a repeated reply is not counted
  // twice.
  std::vector<bool> answered(kTotal, false);
  int sent = 0, got = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (got < kTotal && std::chrono::steady_clock::now() < deadline) {
    // Sends only until 50 are outstanding; each reply makes room for one more. That stays below
    // the bound of 64, so a query finds no slot only if answered ones are released late.
    while (sent < kTotal && sent - got < kWindow) {
      SendToRelay(fd, Query(static_cast<uint16_t>(sent), "burst" + std::to_string(sent) + ".example"));
      ++sent;
    }
    std::optional<Bytes> r = Receive(fd, 2000);
    if (!r) break;  // a query went unanswered: the burst stalled
    const int id = (*r)[0] << 8 | (*r)[1];
    if (id < kTotal && !answered[id]) {
      answered[id] = true;
      ++got;
    }
  }
  close(fd);
  EXPECT_EQ(got, kTotal) << "sent " << sent;
  // No query is sent twice here, so the count has to match exactly.
  EXPECT_EQ(relay_->counters().accepted, static_cast<uint64_t>(kTotal));
}

// A reply with the query's id but another question (a guess at the id) is not an answer.
TEST_F(SplitDnsRelayTest, AReplyToAnotherQuestionIsIgnored) {
  // Takes the id from the real query but builds the reply around another name. Its address lies
  // outside the routes, so if it were accepted it would be sent to the client at once.
  domestic_->SetScript([](const Bytes& q) {
    const uint16_t id = static_cast<uint16_t>(q[0] << 8 | q[1]);
    return std::optional<Bytes>(Answer(Query(id, "forged.example"), {Ip(93, 184, 216, 34)}));
  });
  tunnel_->SetScript(AnswerWith({Ip(198, 19, 100, 7)}));
  const Bytes q = Query(0x4242, "inside.example");
  const int fd = UdpSocket("127.0.0.1", 0);
  SendToRelay(fd, q);
  ASSERT_TRUE(WaitFor([&] { return domestic_->received() >= 1 && tunnel_->received() >= 1; }));
  EXPECT_FALSE(Receive(fd, 300)) << "the forged domestic reply was taken";
  // With no valid domestic answer to judge by, the tunnel's answer is held until the 1500 ms limit
  // and then sent.
  clock_->Advance(1500);
  std::optional<Bytes> r = Receive(fd, 2000);
  close(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Answer(q, {Ip(198, 19, 100, 7)}));
}

// The query name holds a carriage return and a line feed, which have to appear in the log as \x0d
// and \x0a so that one name cannot start a second log line.
TEST_F(SplitDnsRelayTest, NamesInTheLogCarryNoLineBreaks) {
  domestic_->SetScript(AnswerWith({Ip(93, 184, 216, 34)}));
  ASSERT_TRUE(Ask(Query(51, "evil\r\n[x] forged.example")));
  EXPECT_TRUE(WaitFor([&] {
    return Log().find("SplitDns evil\\x0d\\x0a[x] forged.example t1 -> domestic") !=
           std::string::npos;
  })) << Log();
  // Only the carriage return is searched for, since the fixture itself ends each stored line with
  // a line feed.
  EXPECT_EQ(Log().find('\r'), std::string::npos);
}

// A port no socket holds on this machine just now.
uint16_t FreeUdpPort() {
  // Binding the wildcard address succeeds only if no loopback address holds the port, so the
  // number is free on both addresses the relay may try. Nothing reserves it after the close.
  const int fd = UdpSocket("0.0.0.0", 0);
  const uint16_t port = PortOf(fd);
  close(fd);
  return port;
}

// Another program on the relay's port, as a local resolver holds it (dnsmasq and unbound set
// SO_REUSEADDR, which would let a socket that set it too share the port).
int HoldPort(const std::string& address, uint16_t port, bool reuseAddress) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (reuseAddress) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The relay takes 127.0.0.1 when it is free and its own loopback address when another program
// holds 127.0.0.1's port; it never shares a port, so the holder goes on getting what is sent
// to it; the redirection names the address the relay got. With the port held on every address
// (a program on 0.0.0.0) Start fails with the reason and nothing is redirected.
TEST_F(SplitDnsRelayTest, ListensWhereNoOtherProgramHoldsThePortAndRedirectsThere) {
  // Waits for the first relay's background install to end; otherwise its calls could still land in
  // dns_ after the cases below have cleared it.
  ASSERT_TRUE(WaitFor([&] {
    return Log().find("SplitDns background DNS redirect install done") != std::string::npos;
  }));
  relay_->Stop();
  struct Held {
    std::string address;
    bool reuseAddress;
  };
  struct Case {
    const char* name;
    std::vector<Held> held;
    std::string listens;  // empty: Start fails
  } cases[] = {
      {"free", {}, "127.0.0.1"},
      {"127.0.0.1 held", {{"127.0.0.1", false}}, kRelayOwnAddress},
      {"127.0.0.1 held, shareable", {{"127.0.0.1", true}}, kRelayOwnAddress},
      {"wildcard held", {{"0.0.0.0", true}}, ""},
      {"both held", {{"127.0.0.1", false}, {kRelayOwnAddress, false}}, ""},
  };
  domestic_->SetScript(AnswerWith({Ip(93, 184, 216, 34)}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = FreeUdpPort();
    std::vector<int> holders;
    for (const Held& h : c.held) {
      holders.push_back(HoldPort(h.address, port, h.reuseAddress));
      ASSERT_GE(holders.back(), 0) << h.address << ":" << port;
    }
    {
      // dns_ is shared by all cases, so each one starts without the calls and the redirect address
      // of the one before.
      std::lock_guard<std::mutex> lock(dns_.mu);
      dns_.calls.clear();
      dns_.redirected = false;
      dns_.redirectAddress.clear();
    }
    // Log lines are kept across cases; searching from this offset keeps an earlier case's "install
    // done" from satisfying the wait.
    const size_t logged = Log().size();
    relay_ = MakeRelay(port);
    std::string err;
    const bool started = relay_->Start({"127.0.0.3"}, {}, "", "", &err);
    if (c.listens.empty()) {
      EXPECT_FALSE(started);
      EXPECT_FALSE(relay_->running());
      const std::string p = std::to_string(port);
      // rfind with position 0 tests for a prefix: the message names both attempts in the order
      // they were made, and the reason follows.
      EXPECT_EQ(err.rfind("SplitDns bind 127.0.0.1:" + p + " failed 10048, bind " +
                              kRelayOwnAddress + ":" + p + " failed 10048: ",
                          0),
                0u)
          << err;
      EXPECT_NE(err.find("already in use by another program"), std::string::npos) << err;
      // An install would run in the background, so it gets a moment to show up before its absence
      // is checked.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_TRUE(dns_.Calls().empty()) << "nothing redirected";
    } else {
      ASSERT_TRUE(started) << err;
      EXPECT_EQ(relay_->listen_address(), c.listens);
      EXPECT_EQ(relay_->listen_port(), port);
      const Bytes q = Query(0x35, "news.example");
      std::optional<Bytes> r = Ask(q);
      ASSERT_TRUE(r) << "the relay answers on its address";
      EXPECT_EQ(*r, Answer(q, {Ip(93, 184, 216, 34)}));
      ASSERT_TRUE(WaitFor([&] {
        return Log().find("SplitDns background DNS redirect install done ok=1", logged) !=
               std::string::npos;
      })) << Log();
      EXPECT_EQ(dns_.RedirectAddress(), c.listens);
      // Sends a datagram to the address each holder has bound; if the relay shared that port, the
      // datagram could end up with the relay instead.
      for (size_t i = 0; i < holders.size(); ++i) {
        const int fd = UdpSocket("127.0.0.1", 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, c.held[i].address.c_str(), &to.sin_addr);
        sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        EXPECT_TRUE(Receive(holders[i], 1000)) << "the holder still gets what is sent to it";
        close(fd);
      }
    }
    relay_->Stop();
    for (int fd : holders) close(fd);
  }
}

// Start returns before the redirection is in place, so its effect has to be waited for, whereas
// Stop has cleared it by the time it returns.
TEST_F(SplitDnsRelayTest, RedirectionIsInstalledInTheBackgroundAndClearedByStop) {
  ASSERT_TRUE(WaitFor([&] { return dns_.Redirected(); }));
  EXPECT_TRUE(WaitFor([&] {
    return Log().find("SplitDns background DNS redirect install done ok=1") != std::string::npos;
  }));
  relay_->Stop();
  // The second Stop must do nothing visible: the first and the last "stopped" line found below
  // have to be the same one.
  relay_->Stop();
  EXPECT_FALSE(dns_.Redirected());
  const std::string log = Log();
  EXPECT_EQ(log.find("SplitDns stopped "), log.rfind("SplitDns stopped ")) << "one stop line";
  EXPECT_LT(log.find("SplitDns ThreadMain exit stop=1"), log.find("SplitDns stopped ")) << log;
}

// The fake returns the listed codes one per attempt. "Already present" counts as success at once,
// {1, 1} fails twice and ends with the error, and {7, installed} succeeds on the second attempt.
TEST_F(SplitDnsRelayTest, InstallResultCodesDecideRetryAndClear) {
  struct Case {
    std::deque<int> results;
    const char* lastLine;
    bool redirected;
  } cases[] = {
      {{platform::dns::kRedirectAlreadyPresent}, "install done ok=1", true},
      {{1, 1}, "install done ok=0 err=DNS redirect install rc=1", false},
      {{7, platform::dns::kRedirectInstalled}, "install done ok=1", true},
  };
  for (const Case& c : cases) {
    relay_->Stop();
    {
      std::lock_guard<std::mutex> lock(dns_.mu);
      dns_.calls.clear();
      dns_.installResults = c.results;
    }
    {
      std::lock_guard<std::mutex> lock(log_mu_);
      // Cleared for each case, so the wait for lastLine cannot match an earlier one and the final
      // check for attempt=2 looks at the last case only.
      log_.clear();
    }
    std::string err;
    ASSERT_TRUE(relay_->Start({"127.0.0.3"}, {}, "DravikSSL", "", &err)) << err;
    // (the first relay's install may still be finishing: wait for this one's line)
    ASSERT_TRUE(WaitFor([&] { return Log().find(c.lastLine) != std::string::npos; })) << Log();
    EXPECT_EQ(dns_.Redirected(), c.redirected) << c.lastLine;
    const std::vector<std::string> calls = dns_.Calls();
    // The "smart-off" call is expected only after a fresh install, not when the redirection was
    // already there or the install failed.
    const bool flushed = std::find(calls.begin(), calls.end(), "smart-off") != calls.end();
    EXPECT_EQ(flushed, c.results.back() == platform::dns::kRedirectInstalled) << c.lastLine;
  }
  EXPECT_NE(Log().find("SplitDns OS DNS install attempt=2"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(SplitDnsRelayTest, TheNewestOfOverlappingRestartsAndStopsStands) {
  std::string err;
  // Starts over a run that is still active, and stops after every second start, so installs and
  // clears of several runs can overlap in the background.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(relay_->Start({"127.0.0.3"}, {}, "DravikSSL", "", &err)) << err;
    if (i % 2) relay_->Stop();
  }
  ASSERT_TRUE(relay_->Start({"127.0.0.3"}, {}, "DravikSSL", "", &err)) << err;
  ASSERT_TRUE(WaitFor([&] { return dns_.Redirected(); }));
  // Leaves time for work left over from older runs; a redirection that was there a moment ago
  // proves nothing about a clear still to come.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(dns_.Redirected()) << "no late clear of an older run undid the newest install";
  relay_->Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(dns_.Redirected()) << "no late install of an older run outlived the stop";
}


// A latch: Wait blocks until Open.
class Gate {
 public:
  // The gate stays open, so a Wait that comes after Open returns at once and the order of the two
  // threads does not matter.
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// An install that signals when it begins and finishes only when let go.
class HeldInstallDns : public platform::dns::FakeSystemDns {
 public:
  int InstallSplitRedirect(const std::string& relayAddress, std::string* err) override {
    entered.Open();
    release.Wait();
    return FakeSystemDns::InstallSplitRedirect(relayAddress, err);
  }
  Gate entered, release;
};

TEST_F(SplitDnsRelayTest, AStoppedRunsLateClearLeavesTheFullTunnelsDnsAlone) {
  // Leaving split routing stops the relay and then sets the adapter's DNS. An install that
  // was still busy at the stop must not clear that afterwards: the stop already cleared.
  relay_->Stop();
  auto held = std::make_shared<HeldInstallDns>();
  auto beforeLateClear = std::make_shared<Gate>();
  // Holds the install's thread between announcing its late clear and making it, so the adapter's
  // DNS can be set exactly in between. The hook keeps its own share of the gate.
  logHook_ = [beforeLateClear](const std::string& line) {
    if (line == "SplitDns background DNS redirect install superseded - clear") beforeLateClear->Wait();
  };
  std::shared_ptr<SplitDnsRelay> relay = MakeRelay(0, 64, held.get());
  std::string err;
  ASSERT_TRUE(relay->Start({"127.0.0.3"}, {}, "DravikSSL", "", &err)) << err;
  held->entered.Wait();
  // The fixture's first relay has already logged an exit line; the search below has to find the
  // new relay's.
  const size_t logged = Log().size();
  // Stop runs on its own thread so that the test can let the install finish while the stop is
  // under way.
  std::thread stopper([&] { relay->Stop(); });
  // The stop flag is up once the listener has ended.
  ASSERT_TRUE(WaitFor([&] {
    return Log().find("ThreadMain exit stop=1", logged) != std::string::npos;
  }));
  held->release.Open();
  stopper.join();
  EXPECT_FALSE(held->Redirected()) << "the stop's own clear ran";

  // This is the state the late clear must leave alone. It is set after the stop has ended and
  // before the gate opens; any other order would not test the overlap.
  ASSERT_TRUE(held->SetAdapterDns("DravikSSL", {"10.0.0.53"}, &err));
  beforeLateClear->Open();
  ASSERT_TRUE(WaitFor([&] {
    const std::string log = Log();
    const size_t late = log.find("SplitDns background DNS redirect install superseded - clear");
    // Looks for a clear line after the superseded line, since the stop's own clear has logged one
    // as well.
    return late != std::string::npos && log.find("SplitDns OS DNS clear", late) != std::string::npos;
  })) << Log();
  // The line is not taken as proof that the clear has finished, so it gets a little longer before
  // the servers are looked at.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard<std::mutex> lock(held->mu);
  EXPECT_EQ(held->adapterServers.count("DravikSSL"), 1u) << Log();
}

// Leaving split routing hands resolution from the relay straight to the tunnel's servers on
// the real resolv.conf back end: the file never shows the original in between, a query the
// relay had taken is still answered, the listener is gone afterwards, and clearing the
// adapter's DNS gives the original back. When the new servers cannot be set nothing changes
// and the relay's Stop gives the original back.
TEST_F(SplitDnsRelayTest, HandOverLeavesNoMomentWithoutAResolver) {
  namespace fs = std::filesystem;
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const std::string original = "nameserver 192.0.2.1\n";
  for (const bool applies : {true, false}) {
    SCOPED_TRACE(applies ? "the servers are set" : "the servers cannot be set");
    relay_->Stop();
    char tmpl[] = "/tmp/tbq_handover_XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string conf = dir + "/resolv.conf";
    std::ofstream(conf) << original;
    std::vector<std::string> seen;
    std::mutex seenMu;
    platform::dns::ResolvConfDns files(dir, conf, [&](const std::string& line) {
      std::lock_guard<std::mutex> lock(seenMu);
      seen.push_back(line);
    });
    relay_ = MakeRelay(0, 64, &files);
    std::string err;
    ASSERT_TRUE(relay_->Start({"127.0.0.3"}, {"198.19.100.0/24"}, "DravikSSL", "", &err)) << err;
    // The hand-over has to start from a file the relay already owns, so the background install
    // must have written it first.
    ASSERT_TRUE(WaitFor([&] {
      return platform::dns::ManagedOwner(read(conf)) == platform::dns::kSplitOwner;
    }));

    // Taken before the hand-over and answered by the tunnel only after it began.
    domestic_->SetScript(AnswerWith({Ip(198, 19, 100, 5)}));
    // The clock stands still, so the relay cannot fall back on the domestic answer: only this
    // reply, 300 ms later, can answer the query.
    tunnel_->SetScript([](const Bytes& q) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return std::optional<Bytes>(Answer(q, {Ip(198, 19, 100, 7)}));
    });
    const Bytes q = Query(51, "intranet.example");
    const int fd = UdpSocket("127.0.0.1", 0);
    SendToRelay(fd, q);
    ASSERT_TRUE(WaitFor([&] { return tunnel_->received() >= 1; }));
    // Kept now, because the port is probed after the relay has ended.
    const uint16_t port = relay_->listen_port();
    // The callback sets the new servers and its result decides the hand-over. In the second round
    // it returns false without touching the file, so the relay keeps its redirection until the
    // Stop below.
    const bool handed = relay_->HandOver([&] {
      return applies && files.SetAdapterDns("DravikSSL", {"127.0.0.3"}, &err);
    });
    EXPECT_EQ(handed, applies);
    if (!handed) relay_->Stop();  // what the tunnel does then
    std::optional<Bytes> r = Receive(fd, 1000);
    close(fd);
    if (applies) {
      ASSERT_TRUE(r) << "a query the relay took is answered";
      EXPECT_EQ(*r, Answer(q, {Ip(198, 19, 100, 7)}));
      const std::string now = read(conf);
      EXPECT_EQ(platform::dns::ManagedOwner(now), std::optional<std::string>("adapter DravikSSL"));
      EXPECT_NE(now.find("nameserver 127.0.0.3\n"), std::string::npos) << now;
      std::lock_guard<std::mutex> lock(seenMu);
      // The end state alone would not show a brief return to the original, so every line the back
      // end logged is checked for a restore.
      for (const std::string& line : seen)
        EXPECT_EQ(line.find("restored"), std::string::npos) << "the original came back between";
    } else {
      EXPECT_EQ(read(conf), original) << "the Stop gives the original back";
    }
    EXPECT_FALSE(relay_->running());
    // The probe sets no address reuse, so it can bind only if the relay has really closed its
    // socket.
    const int probe = UdpSocket("127.0.0.1", port);
    EXPECT_GE(probe, 0) << "the listener's port is free again";
    if (probe >= 0) close(probe);

    // Run in both rounds: it has to succeed and leave the original in place even where the
    // adapter's servers were never set.
    ASSERT_TRUE(files.ClearAdapterDns("DravikSSL", &err)) << err;
    EXPECT_EQ(read(conf), original);
    fs::remove_all(dir);
  }
}

}  // namespace
