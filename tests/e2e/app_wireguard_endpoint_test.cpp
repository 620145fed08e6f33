// The WireGuard endpoint lookup against real resolvers: an address literal as it is, our DoH JSON
// fixture first, then plain DNS to a dnsmasq in another namespace, then the system resolver
// (the namespace's own hosts file), each failing over to the next; a reply with the wrong ID.
// Time runs on a manual clock: a lookup that finishes without the clock moving waited for none
// of its limits.
#include <sys/stat.h>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QCoro/QCoroTask>
#include <QUdpSocket>
#include <memory>

#include "app/core/services/wireguard_endpoint_resolver.h"
#include "rig/ocserv_gateway.h"  // the test PKI
#include "rig/rig.h"
#include "tests/app_testing/manual_scheduler.h"
#include "tests/fixtures/doh_json.h"
#include "tests/fixtures/html_gateway.h"

namespace {

using namespace std::chrono_literals;

rig::InNetnsOptions WithLimit(std::chrono::milliseconds limit) {
  rig::InNetnsOptions o;
  o.limit = limit;
  return o;
}

const char kDohAddress[] = "198.19.60.1";    // what the DoH fixture answers for wg.tbq.test
const char kUdpAddress[] = "198.19.50.2";    // what dnsmasq answers for wg.tbq.test
const char kHostsAddress[] = "198.19.50.3";  // only-system.tbq.test in the client's hosts

// A DNS server of ours on a loopback address of the client namespace: answers each query with
// the ID plus one and then with the right ID, or stays silent.
class OddDnsServer {
 public:
  OddDnsServer(const char* address, bool answer) {
    socket_.bind(QHostAddress(address), 53);
    QObject::connect(&socket_, &QUdpSocket::readyRead, [this, answer] {
      while (socket_.hasPendingDatagrams()) {
        QByteArray q(static_cast<int>(socket_.pendingDatagramSize()), '\0');
        QHostAddress from;
        quint16 port = 0;
        socket_.readDatagram(q.data(), q.size(), &from, &port);
        ++queries;
        if (!answer || q.size() < 12) continue;
        // The question echoed, one A record 203.0.113.9 behind a pointer to it.
        QByteArray r = q;
        r[2] = '\x81';
        r[3] = '\x80';
        r[7] = 1;
        r += QByteArray("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\xcb\x00\x71\x09", 16);
        QByteArray wrong = r;
        wrong[1] = static_cast<char>(wrong[1] + 1);
        socket_.writeDatagram(wrong, from, port);
        socket_.writeDatagram(r, from, port);
      }
    });
  }
  bool bound() const { return socket_.state() == QAbstractSocket::BoundState; }
  int queries = 0;

 private:
  QUdpSocket socket_;
};

// Runs the event loop until the task is done (never moving the manual clock), at most limit.
template <typename T>
T Finish(QCoro::Task<T>& task, std::chrono::milliseconds limit = 5s) {
  EXPECT_TRUE(rig::WaitUntil([&] {
    QCoreApplication::processEvents();
    return task.isReady();
  }, limit, 1ms)) << "the lookup waited for a limit";
  if (!task.isReady()) return T{};
  return QCoro::waitFor(std::move(task));
}

class WireGuardEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rig::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
    dir_ = std::make_unique<rig::TempDir>("wgres");
    pki_ = rig::MakeTestPki(dir_->path(), {"127.0.0.1"}, {"doh.tbq.test"});
    const std::string strangerDir = dir_->path() + "/stranger";
    ASSERT_EQ(0, mkdir(strangerDir.c_str(), 0755));
    stranger_ = rig::MakeTestPki(strangerDir, {"127.0.0.1"}, {"doh.tbq.test"});
    client_ = std::make_unique<rig::Netns>("wgres");
    dnsns_ = std::make_unique<rig::Netns>("wgresdns");
    link_ = std::make_unique<rig::Veth>(*client_, *dnsns_);
    client_->InstallTrustStore(pki_.ca_pem);
    client_->WriteEtcFile("hosts", "127.0.0.1 localhost doh.tbq.test\n" + std::string(kHostsAddress) +
                                       " only-system.tbq.test\n");
    dnsmasq_ = std::make_unique<rig::Peer>(
        *dnsns_, std::vector<std::string>{"/usr/sbin/dnsmasq", "-k", "-C", "/dev/null", "--no-resolv",
                                          "--no-hosts", "--bind-interfaces",
                                          "--listen-address=" + link_->addr_b, "--port=53",
                                          "--pid-file=", "--user=root", "--log-queries",
                                          "--log-facility=-",
                                          "--address=/wg.tbq.test/" + std::string(kUdpAddress),
                                          "--address=/udp-only.tbq.test/" + std::string(kUdpAddress)});
    ASSERT_TRUE(rig::WaitUdpPort(*dnsns_, 53));
  }

  int DnsmasqQueries(const std::string& name) const {
    const std::string log = dnsmasq_->Log();
    int n = 0;
    for (size_t at = 0; (at = log.find("query[A] " + name, at)) != std::string::npos; ++at) ++n;
    return n;
  }

  // Runs body in the client namespace with the DoH fixture at https://doh.tbq.test:8443.
  // An impostor at https://doh.tbq.test:9443 answers with a certificate of another CA.
  void InClient(const std::function<void(HtmlGateway& doh, ManualScheduler& clock)>& body) {
    const QString cert = QString::fromStdString(pki_.cert_pem);
    const QString key = QString::fromStdString(pki_.key_pem);
    const QString strangerCert = QString::fromStdString(stranger_.cert_pem);
    const QString strangerKey = QString::fromStdString(stranger_.key_pem);
    ASSERT_TRUE(rig::InNetns(*client_, [&] {
      HtmlGateway doh(QHostAddress("127.0.0.1"), 8443, cert, key);
      HtmlGateway impostor(QHostAddress("127.0.0.1"), 9443, strangerCert, strangerKey);
      ASSERT_TRUE(doh.listening() && impostor.listening());
      doh.route("/dns-query", DohJsonHandler({{"wg.tbq.test", kDohAddress}}));
      doh.route("/bad-json", HtmlGateway::page("{\"Answer\": ["));
      impostor.route("/dns-query", DohJsonHandler({{"wg.tbq.test", "203.0.113.66"}}));
      ManualScheduler clock;
      body(doh, clock);
      EXPECT_TRUE(impostor.requests().isEmpty());
    }, WithLimit(60s)));
  }

  std::unique_ptr<rig::TempDir> dir_;
  rig::TestPki pki_, stranger_;  // stranger_: a CA the client does not trust
  std::unique_ptr<rig::Netns> client_, dnsns_;
  std::unique_ptr<rig::Veth> link_;
  std::unique_ptr<rig::Peer> dnsmasq_;
};

TEST_F(WireGuardEndpoint, EachStepFailsOverToTheNext) {
  const QString dnsmasq = QString::fromStdString(link_->addr_b);
  InClient([&](HtmlGateway& doh, ManualScheduler& clock) {
    WireGuardEndpointResolver resolver({&clock, 53});
    const QStringList dohList = {"resolver", "https://doh.tbq.test:9443/dns-query",
                                 "https://doh.tbq.test:8443/missing",
                                 "https://doh.tbq.test:8443/bad-json",
                                 "https://doh.tbq.test:8443/dns-query?ct=application/dns-json&type=AAAA"};

    // Literals: nothing is asked.
    for (const char* literal : {"198.51.100.1", "2001:db8::1"}) {
      auto task = resolver._resolveWireGuardServer(literal, dohList, {dnsmasq});
      EXPECT_EQ(literal, Finish(task).toStdString());
    }
    EXPECT_TRUE(doh.requests().isEmpty());

    // DoH first: a bare word skipped, a certificate of another CA, a 404 and broken JSON
    // passed over, then the answer.
    auto viaDoh = resolver._resolveWireGuardServer("wg.tbq.test", dohList, {dnsmasq});
    EXPECT_EQ(kDohAddress, Finish(viaDoh).toStdString());
    QStringList seen;
    for (const GatewayRequest& r : doh.requests()) seen << QString::fromLatin1(r.target);
    EXPECT_EQ(QStringList({"/missing?name=wg.tbq.test&type=A", "/bad-json?name=wg.tbq.test&type=A",
                           "/dns-query?ct=application%2Fdns-json&type=A&name=wg.tbq.test"}),
              seen);
    ASSERT_FALSE(doh.requests().isEmpty());
    EXPECT_EQ("application/dns-json, application/json", doh.requests()[0].header("accept"));

    // DoH knows nothing: an entry that is no address is skipped, a reply with the wrong ID
    // ends that server's query at once, dnsmasq answers.
    OddDnsServer wrongId("127.0.0.53", true);
    ASSERT_TRUE(wrongId.bound());
    auto viaUdp = resolver._resolveWireGuardServer(
        "udp-only.tbq.test", dohList, {"dns.tbq.test", "127.0.0.53", dnsmasq});
    EXPECT_EQ(kUdpAddress, Finish(viaUdp).toStdString());
    EXPECT_EQ(1, wrongId.queries);

    // Neither DoH nor DNS: the system resolver reads the namespace's hosts file.
    auto viaSystem = resolver._resolveWireGuardServer("only-system.tbq.test", dohList, {dnsmasq});
    EXPECT_EQ(kHostsAddress, Finish(viaSystem).toStdString());

    // Nothing anywhere: the host text as the node gave it.
    auto nowhere = resolver._resolveWireGuardServer("nowhere.tbq.test", dohList, {dnsmasq});
    EXPECT_EQ("nowhere.tbq.test", Finish(nowhere).toStdString());
  });
  EXPECT_EQ(1, DnsmasqQueries("udp-only.tbq.test"));
  EXPECT_EQ(0, DnsmasqQueries("wg.tbq.test")) << "DoH answered first";
  EXPECT_EQ(1, DnsmasqQueries("only-system.tbq.test"));
}

TEST_F(WireGuardEndpoint, ASilentServerIsGivenUpAfterTwoSeconds) {
  const QString dnsmasq = QString::fromStdString(link_->addr_b);
  InClient([&](HtmlGateway&, ManualScheduler& clock) {
    OddDnsServer silent("127.0.0.54", false);
    ASSERT_TRUE(silent.bound());
    WireGuardEndpointResolver resolver({&clock, 53});
    auto task = resolver._resolveHostViaApiDns("wg.tbq.test", {"127.0.0.54", dnsmasq});
    ASSERT_TRUE(rig::WaitUntil([&] {
      QCoreApplication::processEvents();
      return silent.queries == 1;
    }, 3s, 1ms));
    clock.advance(WireGuardEndpointResolver::kUdpAnswerMs - 1);
    QCoreApplication::processEvents();
    EXPECT_FALSE(task.isReady());
    clock.advance(1);
    EXPECT_EQ(kUdpAddress, Finish(task).value_or("none").toStdString());
  });
}

TEST_F(WireGuardEndpoint, ADohResolverThatNeverAnswersIsGivenUpAtItsLimit) {
  InClient([&](HtmlGateway&, ManualScheduler& clock) {
    // Takes the connection, never says a word: no TLS session within 3 s.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress("127.0.0.1"), 9445));
    std::vector<std::unique_ptr<QTcpSocket>> held;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
      while (QTcpSocket* c = silent.nextPendingConnection()) held.emplace_back(c);
    });
    WireGuardEndpointResolver resolver({&clock, 53});
    auto task = resolver._resolveHostViaDoh(
        "wg.tbq.test", {"https://doh.tbq.test:9445/dns-query", "https://doh.tbq.test:8443/dns-query"});
    ASSERT_TRUE(rig::WaitUntil([&] {
      QCoreApplication::processEvents();
      return !held.empty();
    }, 3s, 1ms));
    clock.advance(WireGuardEndpointResolver::kDohConnectMs - 1);
    QCoreApplication::processEvents();
    EXPECT_FALSE(task.isReady());
    clock.advance(1);
    EXPECT_EQ(kDohAddress, Finish(task).value_or("none").toStdString());
  });
}

}  // namespace
