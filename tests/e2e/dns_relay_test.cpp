// The split-DNS relay inside a client namespace, against two dnsmasq resolvers in a gateway
// namespace that answer the same names differently: each name is answered as its addresses
// route, silent resolvers are timed out, and the namespace's resolv.conf points at the relay
// while it runs and is given back byte for byte.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "host/dns/dns_message.h"
#include "host/dns/split_dns_relay.h"
#include "platform/dns/resolv_conf_dns.h"
#include "rig/rig.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Holds a comment line and an options line as well as the nameserver, so a restore that rebuilt
// the file from its server list alone would not match it.
const std::string kOriginalResolvConf =
    "# the namespace's own resolver\nnameserver 192.0.2.53\noptions timeout:1 attempts:1\n";
const std::string kTunnelRoute = "203.0.113.0/24";

// Builds a one-question DNS query by hand: a 12-byte header with the id in network order, flags
// 0x0100 (recursion desired) and a question count of 1, then the name and its type and class.
Bytes Query(uint16_t id, const std::string& name) {
  Bytes b = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0, 0, 1, 0, 0, 0, 0,
             0, 0};
  std::istringstream in(name);
  std::string label;
  // Each label goes out behind its length byte, so "in.example" becomes 2 "in" 7 "example". A
  // label must stay within the 63 bytes DNS allows, which is not checked here.
  while (std::getline(in, label, '.')) {
    b.push_back(static_cast<uint8_t>(label.size()));
    b.insert(b.end(), label.begin(), label.end());
  }
  // The zero byte ends the name; then come type 1 (A) and class 1 (IN), both 16-bit big-endian.
  b.insert(b.end(), {0, 0, 1, 0, 1});
  return b;
}

// Asks the relay at 127.0.0.1:53 once; the A records of its reply and how long it took.
struct Asked {
  // Unset when no datagram came in time or ExtractARecords did not accept it, so a test can tell
  // silence from a reply.
  std::optional<std::vector<std::string>> addresses;
  int64_t ms = 0;
};
// Sends a single datagram without a retry, so the time measured is the relay's own. It goes
// straight to the loopback address without reading resolv.conf, and has to run inside the client
// namespace, whose loopback is separate.
Asked AskRelay(const std::string& name, int waitMs = 3000) {
  Asked out;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  const Bytes q = Query(0x4242, name);
  const auto start = std::chrono::steady_clock::now();
  sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  // On a timeout poll returns 0, the addresses stay unset and ms comes out at about waitMs.
  if (poll(&p, 1, waitMs) > 0) {
    uint8_t buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    std::vector<uint32_t> a;
    bool parsed = false;
    if (n > 0 && ExtractARecords(buf, static_cast<size_t>(n), &a, &parsed)) {
      out.addresses.emplace();
      for (uint32_t v : a) {
        in_addr ia{htonl(v)};
        char t[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &ia, t, sizeof t);
        out.addresses->push_back(t);
      }
    }
  }
  out.ms = std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - start)
               .count();
  close(fd);
  return out;
}

using rig::ReadFile;

// The client reaches both resolvers over one veth link; the fixture builds no tunnel, and "tunnel"
// only names the role a resolver is given in Start. The test bodies run inside the client
// namespace, while the resolver logs are read from outside it.
class DnsRelayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    TBQ_REQUIRE_ROOT();
    client_ = std::make_unique<rig::Netns>("dnscli");
    gw_ = std::make_unique<rig::Netns>("dnsgw");
    link_ = std::make_unique<rig::Veth>(*client_, *gw_, "uplink0", "down0");
    // The resolver addresses sit on the gateway's loopback, outside the link's subnet, so the
    // client needs this route to reach them.
    client_->SetDefaultRoute(link_->addr_b);
    client_->WriteEtcFile("resolv.conf", kOriginalResolvConf);
    const rig::Subnet resolvers = rig::AllocateSubnet();
    domestic_ip_ = resolvers.first;
    tunnel_ip_ = resolvers.second;
    gw_->AddLoAddress(domestic_ip_ + "/32");
    gw_->AddLoAddress(tunnel_ip_ + "/32");
    // For out.example the domestic answer is outside kTunnelRoute and the tunnel's is inside it;
    // for in.example both are inside. All four addresses differ, so an answer shows which resolver
    // it came from.
    domestic_ = StartDnsmasq(domestic_ip_, {"/out.example/93.184.216.34",
                                            "/in.example/203.0.113.10"});
    tunnel_ = StartDnsmasq(tunnel_ip_, {"/out.example/203.0.113.99",
                                        "/in.example/203.0.113.20"});
    // A query sent before dnsmasq has bound its port would be lost and look like a silent
    // resolver.
    ASSERT_TRUE(rig::WaitUdpPort(*gw_, 53));
    backup_dir_ = rig::LogDir() + "/dns_relay_backup_" + std::to_string(getpid());
    fs::create_directories(backup_dir_);
  }
  // GoogleTest calls this even after SetUp has failed or skipped, so the folder name may still be
  // empty and the resolvers null.
  void TearDown() override {
    domestic_.reset();
    tunnel_.reset();
    if (!backup_dir_.empty()) fs::remove_all(backup_dir_);
  }

  // --bind-interfaces lets two instances share port 53 in one namespace, each on its own address.
  // With --no-resolv and an empty configuration neither can forward a query, and the query log on
  // stderr is what QueriesSeen counts.
  std::unique_ptr<rig::Peer> StartDnsmasq(const std::string& ip,
                                          const std::vector<std::string>& records) {
    std::vector<std::string> argv = {"/usr/sbin/dnsmasq", "-k", "-C", "/dev/null", "--no-resolv",
                                     "--no-hosts", "--bind-interfaces", "--listen-address=" + ip,
                                     "--port=53", "--pid-file=", "--user=root", "--log-queries",
                                     "--log-facility=-"};
    for (const std::string& r : records) argv.push_back("--address=" + r);
    return std::make_unique<rig::Peer>(*gw_, argv);
  }
  // Matches A queries only; the space after the name keeps a longer name that starts the same from
  // counting. Stepping `at` by one moves the search past the last hit.
  int QueriesSeen(const rig::Peer& p, const std::string& name) {
    const std::string log = p.Log();
    int n = 0;
    for (size_t at = 0; (at = log.find("query[A] " + name + " ", at)) != std::string::npos; ++at) {
      ++n;
    }
    return n;
  }

  // The relay as the SSL tunnel runs it, with the resolvers of this test.
  std::shared_ptr<SplitDnsRelay> MakeRelay(platform::dns::SystemDns* dns) {
    SplitDnsRelay::Deps s;
    s.domesticResolvers = {domestic_ip_};
    // The relay gets a plain pointer, so the caller's DNS object has to outlive it; the tests
    // declare it before the relay for that reason.
    s.systemDns = dns;
    return std::make_shared<SplitDnsRelay>(std::move(s));
  }

  // Members are destroyed in reverse order, so the resolvers and the link go before the namespaces
  // they live in.
  std::unique_ptr<rig::Netns> client_, gw_;
  std::unique_ptr<rig::Veth> link_;
  std::unique_ptr<rig::Peer> domestic_, tunnel_;
  std::string domestic_ip_, tunnel_ip_, backup_dir_;
};

TEST_F(DnsRelayE2E, NamesAreAnsweredAsTheirAddressesRouteAndResolvConfComesBack) {
  ASSERT_TRUE(rig::InNetns(*client_, [&] {
    platform::dns::ResolvConfDns dns(backup_dir_, "/etc/resolv.conf");
    auto relay = MakeRelay(&dns);
    std::string err;
    ASSERT_TRUE(relay->Start({tunnel_ip_}, {kTunnelRoute}, "DravikSSL", "", &err)) << err;
    ASSERT_TRUE(rig::WaitUntil([] {
      return ReadFile("/etc/resolv.conf").find("nameserver 127.0.0.1\n") != std::string::npos;
    })) << ReadFile("/etc/resolv.conf");

    Asked out = AskRelay("out.example");
    ASSERT_TRUE(out.addresses);
    EXPECT_EQ(*out.addresses, std::vector<std::string>{"93.184.216.34"}) << "domestic, outside";
    Asked in = AskRelay("in.example");
    ASSERT_TRUE(in.addresses);
    EXPECT_EQ(*in.addresses, std::vector<std::string>{"203.0.113.20"}) << "tunnel, inside";

    // The system's own resolver now goes through the relay.
    rig::CmdResult dig = rig::Run({"dig", "+short", "+tries=1", "+time=3", "in.example"});
    EXPECT_EQ(dig.output, "203.0.113.20\n") << dig.output;
    rig::CmdResult getent = rig::Run({"getent", "ahostsv4", "out.example"});
    EXPECT_NE(getent.output.find("93.184.216.34"), std::string::npos) << getent.output;

    relay->Stop();
    // Read while the relay object still exists, so it is Stop that must restore the file, not a
    // destructor.
    EXPECT_EQ(ReadFile("/etc/resolv.conf"), kOriginalResolvConf);
  }));
  EXPECT_EQ(ReadFile(client_->EtcDir() + "/resolv.conf"), kOriginalResolvConf);
  // These are the two answers that lost, so only the resolvers' logs can show that the queries
  // were made.
  EXPECT_GE(QueriesSeen(*domestic_, "in.example"), 1);
  EXPECT_GE(QueriesSeen(*tunnel_, "out.example"), 1) << "both sides are asked";
}

TEST_F(DnsRelayE2E, SilentResolversAreTimedOut) {
  // Drop the tunnel resolver's traffic first, then both.
  gw_->ShOk("nft add table ip tbq; nft add chain ip tbq in '{ type filter hook input priority 0; }';"
            " nft add rule ip tbq in ip daddr " + tunnel_ip_ + " udp dport 53 drop");
  ASSERT_TRUE(rig::InNetns(*client_, [&] {
    platform::dns::ResolvConfDns dns(backup_dir_, "/etc/resolv.conf");
    auto relay = MakeRelay(&dns);
    std::string err;
    ASSERT_TRUE(relay->Start({tunnel_ip_}, {kTunnelRoute}, "DravikSSL", "", &err)) << err;

    Asked in = AskRelay("in.example");
    ASSERT_TRUE(in.addresses) << "the domestic answer after the decision time";
    EXPECT_EQ(*in.addresses, std::vector<std::string>{"203.0.113.10"});
    EXPECT_GE(in.ms, 1450);
    EXPECT_LT(in.ms, 1990);
    Asked out = AskRelay("out.example");
    ASSERT_TRUE(out.addresses);
    EXPECT_LT(out.ms, 1000) << "an all-domestic answer does not wait for the silent side";
    relay->Stop();
  }));
  // Added to the same chain, where the first drop rule still stands, so now neither resolver hears
  // a query.
  gw_->ShOk("nft add rule ip tbq in ip daddr " + domestic_ip_ + " udp dport 53 drop");
  ASSERT_TRUE(rig::InNetns(*client_, [&] {
    platform::dns::ResolvConfDns dns(backup_dir_, "/etc/resolv.conf");
    auto relay = MakeRelay(&dns);
    std::string err;
    ASSERT_TRUE(relay->Start({tunnel_ip_}, {kTunnelRoute}, "DravikSSL", "", &err)) << err;
    // A new relay starts with fresh counters, so this one unanswered query must bring drops to
    // exactly 1.
    Asked none = AskRelay("in.example", 3500);
    EXPECT_FALSE(none.addresses) << "no answer when both sides are silent";
    EXPECT_TRUE(rig::WaitUntil([&] { return relay->counters().drops == 1; }, std::chrono::seconds(3)));
    relay->Stop();
  }));
  EXPECT_EQ(ReadFile(client_->EtcDir() + "/resolv.conf"), kOriginalResolvConf);
}

// dnsmasq without --bind-interfaces listens on 0.0.0.0:53, which holds the port on every
// address the relay may take.
TEST_F(DnsRelayE2E, PortTakenOnEveryAddressByAnotherProgramFailsWithAClearReason) {
  rig::Peer squatter(*client_, {"/usr/sbin/dnsmasq", "-k", "-C", "/dev/null", "--no-resolv",
                                "--no-hosts", "--listen-address=127.0.0.1", "--port=53",
                                "--pid-file=", "--user=root"});
  ASSERT_TRUE(rig::WaitUdpPort(*client_, 53));
  ASSERT_TRUE(rig::InNetns(*client_, [&] {
    platform::dns::ResolvConfDns dns(backup_dir_, "/etc/resolv.conf");
    auto relay = MakeRelay(&dns);
    std::string err;
    EXPECT_FALSE(relay->Start({tunnel_ip_}, {kTunnelRoute}, "DravikSSL", "", &err));
    EXPECT_EQ(err.rfind("SplitDns bind 127.0.0.1:53 failed 10048, bind 127.53.0.1:53 failed "
                        "10048: ",
                        0),
              0u)
        << err;
    EXPECT_NE(err.find("port 53 is already in use by another program"), std::string::npos) << err;
    // Stop is also called after a failed Start, and resolv.conf must still hold its original bytes
    // afterwards.
    relay->Stop();
  }));
  EXPECT_EQ(ReadFile(client_->EtcDir() + "/resolv.conf"), kOriginalResolvConf);
}

}  // namespace
