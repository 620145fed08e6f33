// The driver's socket side against a fake configuration socket served from a temp folder.
#include "platform/wireguard/wireguard_go.h"

#include "platform/wireguard/kernel_probe.h"

#include "freed_memory.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace platform::wireguard {
namespace {

// Accepts connections and answers each request with a canned text; records what arrived.
class FakeSocket {
 public:
  // The socket is bound and listening before the thread starts, so a client that connects right
  // after construction is queued even if Serve has not reached accept yet.
  FakeSocket(const std::string& path, std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: shutdown makes the blocked accept fail so that Serve returns, join waits
  // for that, and only then is the descriptor closed, so the thread never uses a closed or reused
  // number.
  ~FakeSocket() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string received() {
    std::lock_guard<std::mutex> l(m_);
    return received_;
  }

 private:
  // Handles one connection at a time until accept fails. The answer does not depend on what the
  // request says.
  void Serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[512];
      // A request ends at its first blank line and may arrive in several pieces. The size test
      // comes first because size() - 2 would wrap around for a text shorter than two bytes.
      while (req.size() < 2 || req.compare(req.size() - 2, 2, "\n\n") != 0) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      {
        // Recorded before the answer goes out, so a client that has read its answer can rely on
        // received() holding the request. A connection closed without data adds nothing.
        std::lock_guard<std::mutex> l(m_);
        received_ += req;
      }
      ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  std::string answer_;
  std::mutex m_;
  std::string received_;
  std::thread thread_;
};

// Gives each test its own folder and options that match the fake server. A test that needs other
// options must change them before it builds its driver.
class WireguardGoSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array, and dir_ is
    // copied from it only afterwards.
    char tmpl[] = "/tmp/tbq_wg_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The fake server is this process, so it passes the check that the socket is served by
    // the implementation's binary; "lo" is an interface that exists.
    options_.socket_dir = dir_;
    options_.binary = std::filesystem::read_symlink("/proc/self/exe").string();
    options_.io_timeout_ms = 1000;
  }
  // Runs after the test body, when its local FakeSocket is already gone, and removes the socket
  // file along with the folder.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const char* name) { return dir_ + "/" + name + ".sock"; }

  std::string dir_;
  WireguardGoOptions options_;
};

TEST_F(WireguardGoSocket, SetConfigurationSendsTheRequestAndReadsErrno) {
  FakeSocket server(Path("lo"), "errno=0\n\n");
  WireguardGoDriver driver(options_);
  SysError e;
  auto adapter = driver.OpenAdapter("lo", &e);
  ASSERT_TRUE(adapter) << e.errnum;
  // Linux gives the loopback interface index 1, which is the value expected here.
  EXPECT_EQ(adapter->GetAdapterLuid(), 1u);
  InterfaceConfig c;
  c.private_key = Key{};
  c.private_key->fill(0x22);
  EXPECT_TRUE(adapter->SetConfiguration(c).ok());
  // Each key byte 0x22 becomes the two digits "22", so 32 bytes give 64 times '2'. Fields that
  // were not set must not appear, and a blank line ends the request.
  EXPECT_EQ(server.received(), "set=1\nprivate_key=" + std::string(64, '2') + "\n\n");
}

// The socket reports errors as negative numbers: -22 has to come back as the positive EINVAL,
// together with the matching Windows error code.
TEST_F(WireguardGoSocket, RefusedConfigurationCarriesTheSocketsErrno) {
  FakeSocket server(Path("lo"), "errno=-22\n\n");
  WireguardGoDriver driver(options_);
  SysError e;
  auto adapter = driver.OpenAdapter("lo", &e);
  ASSERT_TRUE(adapter);
  SysError r = adapter->SetConfiguration(InterfaceConfig{});
  EXPECT_EQ(r.errnum, EINVAL);
  EXPECT_EQ(r.win, kErrorInvalidParameter);
}

TEST_F(WireguardGoSocket, InvalidConfigurationIsNeverSent) {
  FakeSocket server(Path("lo"), "errno=0\n\n");
  WireguardGoDriver driver(options_);
  SysError e;
  auto adapter = driver.OpenAdapter("lo", &e);
  ASSERT_TRUE(adapter);
  InterfaceConfig c;
  c.peers.emplace_back();
  // A prefix length of 40 is more than the 32 bits of an IPv4 address.
  c.peers[0].allowed_ips.push_back(AllowedIp{{}, 40});
  EXPECT_EQ(adapter->SetConfiguration(c).errnum, EINVAL);
  // The server would have answered errno=0, so EINVAL can only come from the driver's own check,
  // and the empty record confirms that no request went out.
  EXPECT_EQ(server.received(), "");
}

TEST_F(WireguardGoSocket, GetConfigurationReadsCounters) {
  // The counters follow a public_key line, which is what assigns them to a peer: one such line
  // must give exactly one entry in stats.peers.
  FakeSocket server(Path("lo"), "private_key=" + std::string(64, '1') + "\npublic_key=" +
                                    std::string(64, 'a') + "\nrx_bytes=10\ntx_bytes=20\n"
                                    "errno=0\n\n");
  WireguardGoDriver driver(options_);
  SysError e;
  auto adapter = driver.OpenAdapter("lo", &e);
  ASSERT_TRUE(adapter);
  InterfaceStats stats;
  ASSERT_TRUE(adapter->GetConfiguration(&stats).ok());
  ASSERT_EQ(stats.peers.size(), 1u);
  EXPECT_EQ(stats.peers[0].rx_bytes, 10u);
  EXPECT_EQ(stats.peers[0].tx_bytes, 20u);
  EXPECT_EQ(server.received(), "get=1\n\n");
}

// The request and a get answer hold the private key: no copy of it may stay behind in
// freed memory, also when the text outgrows its first buffer.
TEST_F(WireguardGoSocket, NoCopyOfThePrivateKeyIsLeftInFreedMemory) {
  Key key;
  // Bytes counting up from 0xc0 give a hex text that is unlikely to turn up in memory by chance.
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(0xc0 + i);
  std::string hex;
  for (uint8_t b : key) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  // The key stands at the front, so it is already in the reader's buffer when the remaining 20000
  // or so bytes force that buffer to grow.
  std::string long_answer = "private_key=" + hex + "\nlisten_port=51820\npublic_key=" +
                            std::string(64, 'a') + "\n";
  while (long_answer.size() < 20000) long_answer += "allowed_ip=10.1.0.0/16\n";
  long_answer += "errno=0\n\n";
  FakeSocket server(Path("lo"), long_answer);
  WireguardGoDriver driver(options_);
  SysError e;
  auto adapter = driver.OpenAdapter("lo", &e);
  ASSERT_TRUE(adapter);

  InterfaceConfig config;
  config.private_key = key;
  config.peers.emplace_back();
  // The many allowed IPs lengthen the request after the key has been written, which puts the same
  // strain on the request text.
  for (int i = 0; i < 200; ++i) config.peers[0].allowed_ips.push_back(AllowedIp{{}, 32});
  freed_memory::Arm(hex);
  adapter->SetConfiguration(config);
  EXPECT_EQ(freed_memory::Disarm(), 0) << "set request";

  InterfaceStats stats;
  freed_memory::Arm(hex);
  EXPECT_TRUE(adapter->GetConfiguration(&stats).ok());
  EXPECT_EQ(freed_memory::Disarm(), 0) << "get answer";
  // Shows that the long answer was really parsed, so the zero above does not come from a read that
  // gave up early.
  EXPECT_EQ(stats.peers.size(), 1u);
}

// The answer has one newline instead of two and then the connection closes. Even errno=0 must not
// count as success without the closing blank line.
TEST_F(WireguardGoSocket, TruncatedAnswerIsAnError) {
  FakeSocket server(Path("lo"), "errno=0\n");
  WireguardGoDriver driver(options_);
  SysError e;
  auto adapter = driver.OpenAdapter("lo", &e);
  ASSERT_TRUE(adapter);
  EXPECT_FALSE(adapter->SetConfiguration(InterfaceConfig{}).ok());
}

TEST_F(WireguardGoSocket, OpenFindsNothingWithoutItsInterfaceOrSocket) {
  FakeSocket server(Path("nosuchif0"), "errno=0\n\n");
  WireguardGoDriver driver(options_);
  SysError e;
  EXPECT_FALSE(driver.OpenAdapter("nosuchif0", &e));  // socket, but no such interface here
  EXPECT_FALSE(driver.OpenAdapter("eth9", &e));       // no socket
  EXPECT_FALSE(driver.OpenAdapter("../lo", &e));      // never a path
  // The calls share e, so this checks only the last one: a name containing a slash is refused as
  // an invalid argument.
  EXPECT_EQ(e.errnum, EINVAL);
}

TEST_F(WireguardGoSocket, OpenRefusesASocketServedByAnotherProgram) {
  FakeSocket server(Path("lo"), "errno=0\n\n");
  // The server is still this test process, so the interface and socket that open in the other
  // tests must now be refused because the expected program differs.
  options_.binary = "/bin/true";
  WireguardGoDriver driver(options_);
  SysError e;
  EXPECT_FALSE(driver.OpenAdapter("lo", &e));
}

// A missing file gives ENOENT, while a file that exists but is not executable, such as
// /etc/passwd, gives EACCES.
TEST(WireguardGoDriver, LoadChecksTheBinary) {
  SysError e;
  EXPECT_FALSE(WireguardGoDriver({.binary = "/nonexistent/wireguard-go"}).Load(&e));
  EXPECT_EQ(e.errnum, ENOENT);
  EXPECT_FALSE(WireguardGoDriver({.binary = "/etc/passwd"}).Load(&e));
  EXPECT_EQ(e.errnum, EACCES);
}

}  // namespace
}  // namespace platform::wireguard

namespace platform::wireguard {
namespace {

// This kernel has no WireGuard: the probe says so instead of failing.
TEST(KernelProbe, AgreesWithTheKernelsModules) {
  // The expected value is read from the running system, so the test holds on kernels with and
  // without the module.
  EXPECT_EQ(KernelWireGuardAvailable(), std::filesystem::exists("/sys/module/wireguard"));
}

}  // namespace
}  // namespace platform::wireguard
