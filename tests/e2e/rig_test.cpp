// The rig itself: namespaces appear and go, veth carries traffic, peers and children run
// inside and report back, a network's resolver answers as one with the internet behind it.
#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "rig/resolver.h"
#include "rig/rig.h"

namespace fs = std::filesystem;

namespace {

bool NamespaceExists(const std::string& name) { return fs::exists("/run/netns/" + name); }

TEST(Rig, NamespacesJoinedByVethAndRemovedAfter) {
  TBQ_REQUIRE_ROOT();
  // Kept outside the block, because the checks after it need the names once the objects are gone.
  std::string a_name, b_name;
  {
    rig::Netns a("rigtest"), b("rigtest");
    a_name = a.name();
    b_name = b.name();
    EXPECT_EQ(0u, a.name().rfind("tbq-rigtest-" + std::to_string(getpid()) + "-", 0));
    EXPECT_NE(a.name(), b.name());
    rig::Veth link(a, b, "up0", "down0");
    EXPECT_EQ(0u, link.addr_a.rfind("198.1", 0));
    EXPECT_EQ(30, link.prefix);
    a.SetDefaultRoute(link.addr_b);
    // The address sits on b's lo, not on the link, so the ping below has to follow a's default
    // route.
    b.AddLoAddress("198.19.200.1/32");
    b.ShOk("ip route add default via " + link.addr_a);
    EXPECT_TRUE(a.Sh("ping -c1 -W2 198.19.200.1").ok()) << "default route through the veth";
    // Index 1 belongs to lo, so a real veth end must come later.
    EXPECT_GT(a.IfIndex("up0"), 1);
    a.WriteEtcFile("resolv.conf", "nameserver 198.18.0.53\n");
    EXPECT_EQ("nameserver 198.18.0.53\n", a.ShOk("cat /etc/resolv.conf"));
    EXPECT_TRUE(NamespaceExists(a_name));
    // The host never sees the veth names.
    EXPECT_EQ(0u, if_nametoindex("up0"));
  }
  EXPECT_FALSE(NamespaceExists(a_name));
  EXPECT_FALSE(NamespaceExists(b_name));
  EXPECT_FALSE(fs::exists("/etc/netns/" + a_name));
}

TEST(Rig, SubnetsDifferWithinOneProcess) {
  rig::Subnet s1 = rig::AllocateSubnet(), s2 = rig::AllocateSubnet();
  EXPECT_NE(s1.network, s2.network);
}

TEST(Rig, SweepsNamespacesOfADeadProcess) {
  TBQ_REQUIRE_ROOT();
  // A child that has exited and been waited for gives a real pid that no longer runs, which marks
  // the namespace below as left behind.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  const std::string stale = "tbq-rigsweep-" + std::to_string(dead) + "-0";
  // Made with ip itself, so no rig object owns it and its removal has to come from the sweep.
  rig::ShOk("ip netns add " + stale);
  fs::create_directories("/etc/netns/" + stale);
  // A namespace of a live process with the same tag stays.
  rig::Netns live("rigsweep");
  // Built while live exists: a sweep at this point must not take a namespace whose name carries
  // this running process's pid.
  rig::Netns next("rigsweep");
  EXPECT_FALSE(NamespaceExists(stale));
  EXPECT_FALSE(fs::exists("/etc/netns/" + stale));
  EXPECT_TRUE(NamespaceExists(live.name()));
}

TEST(Rig, BodyRunsInsideWithPrivateMounts) {
  TBQ_REQUIRE_ROOT();
  rig::Netns a("rigtest"), b("rigtest");
  rig::Veth link(a, b, "inside0", "peer0");
  a.WriteEtcFile("hosts", "198.18.9.9 rig.test\n");
  // Written inside and looked for outside afterwards: its absence there shows that the folder is
  // private to the child. The pid keeps parallel runs apart.
  const std::string marker = "rig-marker-" + std::to_string(getpid());
  rig::ChildResult r = rig::RunInNetns(a, [&] {
    EXPECT_NE(0u, if_nametoindex("inside0"));
    EXPECT_TRUE(fs::exists("/sys/class/net/inside0"));
    std::ifstream hosts("/etc/hosts");
    std::string line;
    std::getline(hosts, line);
    EXPECT_EQ("198.18.9.9 rig.test", line);
    std::ofstream(std::string("/var/run/wireguard/") + marker) << "x";
    // A thread of the code under test lives here too, and its failures count.
    std::thread t([] { EXPECT_NE(0u, if_nametoindex("inside0")); });
    t.join();
    rig::Note("hello from inside");
  });
  // Expectations in the body are recorded in the child and come back through r, so ok has to be
  // checked here.
  EXPECT_TRUE(r.ok) << r.Summary();
  ASSERT_EQ(1u, r.notes.size());
  EXPECT_EQ("hello from inside", r.notes[0]);
  EXPECT_FALSE(fs::exists("/var/run/wireguard/" + marker));
}

TEST(Rig, FailuresExceptionsAndTimeoutsReachTheParent) {
  TBQ_REQUIRE_ROOT();
  rig::Netns a("rigtest");
  rig::ChildResult failed = rig::RunInNetns(a, [] {
    EXPECT_EQ(1, 2) << "deliberate";
    // Joined before the body ends, so this failure is recorded, and after the one above.
    std::thread([] { ADD_FAILURE() << "from a thread"; }).join();
  });
  EXPECT_FALSE(failed.ok);
  // Fatal on a mismatch, because the lines below index the vector.
  ASSERT_EQ(2u, failed.failures.size());
  EXPECT_NE(std::string::npos, failed.failures[0].find("deliberate"));
  EXPECT_NE(std::string::npos, failed.failures[1].find("from a thread"));

  rig::ChildResult threw = rig::RunInNetns(a, [] { throw std::runtime_error("boom"); });
  EXPECT_FALSE(threw.ok);
  ASSERT_EQ(1u, threw.failures.size());
  EXPECT_NE(std::string::npos, threw.failures[0].find("boom"));

  rig::InNetnsOptions quick;
  quick.limit = std::chrono::milliseconds(300);
  // pause returns only on a signal, so it is the 300 ms limit that has to end this body.
  rig::ChildResult hung = rig::RunInNetns(a, [] { pause(); }, quick);
  EXPECT_FALSE(hung.ok);
  EXPECT_TRUE(hung.timed_out);

  // abort kills the child before the body can return, yet a failure entry must still be there.
  rig::ChildResult crashed = rig::RunInNetns(a, [] { abort(); });
  EXPECT_FALSE(crashed.ok);
  EXPECT_FALSE(crashed.failures.empty());
}

TEST(Rig, PeerStartsListensAndStops) {
  TBQ_REQUIRE_ROOT();
  rig::Netns a("rigtest");
  rig::Peer tcp(a, {"iperf3", "-s", "-p", "5391", "-B", "127.0.0.1"});
  EXPECT_TRUE(rig::WaitTcpPort(a, 5391));
  // -k keeps dnsmasq in the foreground; as a daemon it would fork away from the process the rig
  // started.
  rig::Peer udp(a, {"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--listen-address=127.0.0.1",
                    "--bind-interfaces", "--port=5392", "--pid-file=",
                    "--address=/rig.test/198.18.1.1"});
  EXPECT_TRUE(rig::WaitUdpPort(a, 5392));
  EXPECT_TRUE(tcp.Running());
  // Saved before Stop for the check below: signal 0 delivers nothing and only asks whether the pid
  // exists, and a zombie would still count, so Stop must also have reaped it.
  pid_t pid = tcp.pid();
  tcp.Stop();
  EXPECT_FALSE(tcp.Running());
  EXPECT_NE(0, kill(pid, 0));
  EXPECT_FALSE(a.Sh("ss -Hltn 'sport = :5391' | grep -q .").ok());
  EXPECT_THROW(rig::Peer(a, {"/nonexistent/peer"}), rig::RigError);
}

TEST(Rig, CommandsReportExitCodeAndTimeOut) {
  rig::CmdResult r = rig::Sh("echo out; echo err >&2; exit 3");
  EXPECT_EQ(3, r.exit_code);
  EXPECT_NE(std::string::npos, r.output.find("out"));
  EXPECT_NE(std::string::npos, r.output.find("err"));
  rig::CmdResult slow = rig::Sh("sleep 5", std::chrono::milliseconds(200));
  EXPECT_TRUE(slow.timed_out);
  EXPECT_FALSE(slow.ok());
  EXPECT_THROW(rig::ShOk("false"), rig::RigError);
}

}  // namespace

namespace {

TEST(Rig, TrustStoreHoldsOnlyTheTestCaInsideTheNamespace) {
  TBQ_REQUIRE_ROOT();
  rig::Netns a("rigtest");
  const std::string dir = rig::LogDir() + "/rig-ca-" + std::to_string(getpid());
  fs::create_directories(dir);
  // -nodes leaves the key without a passphrase, so openssl does not stop to ask for one.
  rig::ShOk("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=rig-test-ca -keyout " +
            dir + "/ca.key -out " + dir + "/ca.pem 2>&1");
  a.InstallTrustStore(dir + "/ca.pem");
  EXPECT_TRUE(a.Sh("openssl verify " + dir + "/ca.pem").ok()) << "trusted inside";
  EXPECT_FALSE(rig::Sh("openssl verify " + dir + "/ca.pem").ok()) << "not on the machine";
  // The machine's own roots are not there inside.
  EXPECT_EQ("2\n", a.ShOk("ls /etc/ssl/certs | wc -l"));
  // With the store removed the same certificate must fail again, which shows that the earlier
  // success came from the store and not from the file being self-signed.
  a.RemoveEtcFile("ssl");
  EXPECT_FALSE(a.Sh("openssl verify " + dir + "/ca.pem").ok());
  fs::remove_all(dir);
}

}  // namespace

namespace {

// What the system resolver (getaddrinfo, as the client's own lookups) finds inside a namespace.
TEST(Rig, PublicResolverAnswersPublicNamesOnlyAsTheInternetWould) {
  using namespace std::chrono_literals;
  TBQ_REQUIRE_ROOT();
  rig::Netns client("rigtest"), gw("rigtest");
  rig::Veth link(client, gw, "up0", "down0");
  client.SetDefaultRoute(link.addr_b);
  rig::PublicResolver dns(gw, link.addr_b, link.addr_b, {"gone.rig.org"});
  client.WriteEtcFile("resolv.conf", dns.ResolvConf());
  client.WriteEtcFile("hosts", "127.0.0.1 localhost\n");
  const auto hosts = [&](const std::string& name) {
    // getent prints a line per socket type for each address, so the pipe keeps one; an unknown
    // name gives empty output.
    return client.Sh("getent ahostsv4 " + name + " | head -n1 | cut -d' ' -f1", 10s);
  };
  struct Case {
    const char* name;
    std::string address;  // empty: not found
  };
  for (const Case& k : {Case{"www.baidu.com", link.addr_b}, Case{"any.thing.org", link.addr_b},
                        Case{"probe.tobrelquin.example", ""}, Case{"a.invalid", ""},
                        Case{"b.test", ""}, Case{"c.local", ""}, Case{"d.localhost", ""},
                        Case{"gone.rig.org", ""}, Case{"sub.gone.rig.org", ""}}) {
    // The exit code would be that of cut, not of getent, so only the output and the time limit are
    // checked.
    const rig::CmdResult r = hosts(k.name);
    EXPECT_FALSE(r.timed_out) << k.name;
    EXPECT_EQ(r.output, k.address.empty() ? "" : k.address + "\n") << k.name;
  }
  // Other record types of a public name have no data, at once (no retries, no wait).
  const rig::CmdResult aaaa = client.Sh("dig +tries=1 +time=2 AAAA www.baidu.com", 10s);
  // NOERROR with no answers says that the name exists but has no record of this type, unlike
  // NXDOMAIN, which denies the name itself.
  EXPECT_NE(aaaa.output.find("status: NOERROR"), std::string::npos) << aaaa.output;
  EXPECT_NE(aaaa.output.find("ANSWER: 0"), std::string::npos) << aaaa.output;
  // Not an exact number, since the lookups above may ask for one name more than once.
  EXPECT_GT(dns.QueriesFor("www.baidu.com"), 0);
  EXPECT_EQ(dns.QueriesFor("never.asked.org"), 0);
}

}  // namespace
