// SslTunnel against a scripted CSTP gateway on the namespace's loopback: byte-exact frames that
// ocserv never sends on cue (frames packed behind the CONNECT answer, a TLS close during the
// connect's health check).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "host/ssl/ssl_tunnel.h"
#include "rig/ocserv_gateway.h"
#include "rig/rig.h"

namespace {

using namespace std::chrono_literals;

// Runs SslTunnel inside a network namespace against a TLS server thread that plays one script per
// client. ScriptedGateway listens from its constructor on, reads the client's request up to the
// blank line and hands the connection to the script, which answers with kAnswer and, in the first
// test, with frames built by Frame. Both tests save the route listing before connecting and
// compare it afterwards, so a teardown that leaves a route behind fails them.
const char kAnswer[] =
    "HTTP/1.1 200 CONNECTED\r\n"
    "X-CSTP-Address: 198.19.201.2\r\n"
    "X-CSTP-Netmask: 255.255.255.0\r\n"
    "X-CSTP-DNS: 198.19.201.53\r\n"
    "\r\n";

// The 8-byte header is a fixed 4-byte start, the payload length in big-endian order, the type and
// a zero, so "hello" gets the length bytes 00 05. Only 16 bits of the length are kept, which
// limits a payload to 65535 bytes.
std::string Frame(uint8_t type, const std::string& payload) {
  std::string f = "STF\x01";
  f += static_cast<char>(payload.size() >> 8);
  f += static_cast<char>(payload.size() & 0xFF);
  f += static_cast<char>(type);
  f += '\0';
  return f + payload;
}

// A UDP datagram from the gateway side of the client network to the client's address.
std::string Ipv4Udp() {
  // Total length 32 is 20 bytes of IP header, 8 of UDP header and 4 of payload; the UDP length 12
  // covers the last two. A zero UDP checksum means none was computed, which IPv4 allows.
  uint8_t p[32] = {0x45, 0, 0, 32, 0, 1, 0, 0, 64, 17, 0, 0, 198, 19, 201, 1, 198, 19, 201, 2,
                   0x30, 0x39, 0, 9, 0, 12, 0, 0, 'p', 'i', 'n', 'g'};
  uint32_t sum = 0;
  // The checksum bytes p[10] and p[11] must still be zero here. The words add up to 0x3A35B,
  // folding the carry gives 0xA35E, and its complement 0x5CA1 is stored.
  for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  p[10] = static_cast<uint8_t>(~sum >> 8);
  p[11] = static_cast<uint8_t>(~sum & 0xFF);
  return std::string(reinterpret_cast<const char*>(p), sizeof p);
}

std::string Routes() { return rig::Run({"ip", "-4", "route", "show", "table", "main"}).output; }

// One TLS gateway on 127.0.0.1:443 with the test PKI; script runs once per accepted client.
class ScriptedGateway {
 public:
  using Script = std::function<void(SSL*)>;
  ScriptedGateway(const rig::TestPki& pki, Script script) : script_(std::move(script)) {
    ls_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(ls_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(443);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(ls_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls_, 4) != 0)
      throw rig::RigError("gateway cannot listen on 127.0.0.1:443");
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, pki.cert_pem.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, pki.key_pem.c_str(), SSL_FILETYPE_PEM);
    // Started last, because Serve uses ls_ and ctx_ at once; a client that connects earlier waits
    // in the listen backlog.
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedGateway() {
    // The flag comes first so that a running script can leave its loops and Serve takes no further
    // client; the shutdown then wakes a blocked accept. ls_ and ctx_ are released only after the
    // join, since Serve uses them until it returns.
    stop_ = true;
    ::shutdown(ls_, SHUT_RDWR);
    thread_.join();
    ::close(ls_);
    SSL_CTX_free(ctx_);
  }

  std::atomic<bool> stop_{false};

 private:
  void Serve() {
    while (!stop_) {
      int fd = ::accept(ls_, nullptr, nullptr);
      if (fd < 0) return;
      // With a silent client SSL_read returns after 200 ms, which lets the loops here and in
      // ReadUntil check their limits.
      timeval tv{0, 200 * 1000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        std::string request;
        char buf[4096];
        for (int i = 0; i < 50 && request.find("\r\n\r\n") == std::string::npos; ++i) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n > 0) request.append(buf, static_cast<size_t>(n));
        }
        script_(ssl);
      }
      // SSL_set_fd leaves the descriptor with the caller, so it is closed separately.
      SSL_free(ssl);
      ::close(fd);
    }
  }

  Script script_;
  int ls_ = -1;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
};

// Reads what the client sends for up to limit; stops early once it holds want.
std::string ReadUntil(SSL* ssl, const std::string& want, std::chrono::milliseconds limit,
                      const std::atomic<bool>& stop) {
  std::string got;
  char buf[4096];
  auto end = std::chrono::steady_clock::now() + limit;
  // An empty want would be found at once, so it is tested for first and means reading on until the
  // limit, stop or the end of the connection.
  while (!stop && std::chrono::steady_clock::now() < end &&
         (want.empty() || got.find(want) == std::string::npos)) {
    int n = SSL_read(ssl, buf, sizeof buf);
    // A receive timeout shows up as WANT_READ and is only silence so far, while the client's TLS
    // close ends the loop.
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    else if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ &&
             SSL_get_error(ssl, n) != SSL_ERROR_SYSCALL)
      break;
  }
  return got;
}

rig::InNetnsOptions Limit(std::chrono::seconds s) {
  rig::InNetnsOptions o;
  o.limit = s;
  return o;
}

SslConfig LoopbackConfig() {
  SslConfig c;
  c.server = "127.0.0.1";
  c.port = 443;
  c.sessionCookie = "webvpn=scripted";
  c.splitRouting = true;
  c.mtu = 1300;
  return c;
}

struct Pki {
  Pki() {
    // mkdtemp writes the chosen name into this buffer, so it has to be a writable array.
    char tmpl[] = "/tmp/tbq-sslrev-XXXXXX";
    if (!mkdtemp(tmpl)) throw rig::RigError("mkdtemp failed");
    dir = tmpl;
    pki = rig::MakeTestPki(dir, {"127.0.0.1"}, {"localhost"});
  }
  ~Pki() { rig::Run({"rm", "-rf", dir}); }
  std::string dir;
  rig::TestPki pki;
};

TEST(SslTunnelScripted, FramesBehindTheConnectAnswerAreHandledBeforeAnythingElseArrives) {
  TBQ_REQUIRE_ROOT();
  Pki pki;
  rig::Netns client("sslrv");
  client.InstallTrustStore(pki.pki.ca_pem);
  auto in_ns = rig::InNetns(client, [&] {
    const std::string before = Routes();
    const std::string packet = Ipv4Udp();
    std::atomic<bool> echoed{false}, preempt{false};
    // The answer, a data packet and a DPD request in one record; then silence until the
    // client has echoed the DPD payload, and a DISCONNECT when the test asks for it.
    ScriptedGateway gw(pki.pki, [&](SSL* ssl) {
      // One read can give the client the answer and both frames. Nothing more arrives to wake its
      // socket, so a tunnel that left the surplus for the next read would never send the echo.
      std::string out = kAnswer + Frame(0x00, packet) + Frame(0x03, "hello");
      SSL_write(ssl, out.data(), static_cast<int>(out.size()));
      std::string got = ReadUntil(ssl, Frame(0x04, "hello"), 10s, gw.stop_);
      echoed = got.find(Frame(0x04, "hello")) != std::string::npos;
      while (!preempt && !gw.stop_) std::this_thread::sleep_for(10ms);
      std::string bye = Frame(0x05, "");
      SSL_write(ssl, bye.data(), static_cast<int>(bye.size()));
      // Keeps the connection open for up to 3 s, so that the client sees the DISCONNECT frame
      // before the socket closes.
      ReadUntil(ssl, "", 3s, gw.stop_);
    });
    SslTunnel t;
    std::string err;
    // A failed ASSERT only returns from this lambda; the gateway's destructor then sets stop_,
    // which frees a script still waiting for preempt.
    ASSERT_TRUE(t.Connect(LoopbackConfig(), &err)) << err;
    EXPECT_TRUE(rig::WaitUntil([&] { return echoed.load(); }, 5s)) << "DPD request not answered";
    uint64_t rx = 0;
    // Only the 32 bytes of the packet count, without its frame header or the DPD payload; a packet
    // counted twice would miss the equality too.
    EXPECT_TRUE(rig::WaitUntil([&] { t.Stats(&rx, nullptr); return rx == packet.size(); }, 5s))
        << "rx=" << rx;
    preempt = true;
    EXPECT_TRUE(rig::WaitUntil([&] { return t.Status() == TunnelStatus::kDisconnected; }, 5s));
    EXPECT_EQ(t.LastError(), "SESSION_PREEMPTED");
    EXPECT_TRUE(rig::WaitUntil([] { return if_nametoindex("DravikSSL") == 0; }, 5s));
    EXPECT_TRUE(rig::WaitUntil([&] { return Routes() == before; }, 5s)) << Routes();
  }, Limit(60s));
  ASSERT_TRUE(in_ns);
}

TEST(SslTunnelScripted, SessionEndDuringTheHealthCheckFailsTheConnectAndTearsDownOnce) {
  TBQ_REQUIRE_ROOT();
  Pki pki;
  rig::Netns client("sslrw");
  client.InstallTrustStore(pki.pki.ca_pem);
  auto in_ns = rig::InNetns(client, [&] {
    const std::string before = Routes();
    // The gateway takes the session away right after accepting it: the worker schedules its
    // own teardown while the connect's failure path tears down too.
    ScriptedGateway gw(pki.pki, [&](SSL* ssl) {
      // Leaves out the terminating NUL, which would otherwise follow the answer as a stray first
      // frame byte.
      SSL_write(ssl, kAnswer, static_cast<int>(sizeof kAnswer - 1));
      std::this_thread::sleep_for(30ms);
      SSL_shutdown(ssl);
    });
    SslTunnel t;
    // The same object connects each time, so state left by one teardown would show in the next
    // round, and the two teardowns get four chances to collide.
    for (int i = 0; i < 4; ++i) {
      std::string err;
      EXPECT_FALSE(t.Connect(LoopbackConfig(), &err));
      EXPECT_EQ(err, "SESSION_PREEMPTED");
      EXPECT_EQ(t.Status(), TunnelStatus::kDisconnected);
      // Checked without waiting: the adapter has to be gone by the time Connect returns.
      EXPECT_EQ(if_nametoindex("DravikSSL"), 0u);
      EXPECT_TRUE(rig::WaitUntil([&] { return Routes() == before; }, 5s)) << Routes();
    }
    EXPECT_TRUE(t.Disconnect(nullptr));
  }, Limit(90s));
  ASSERT_TRUE(in_ns);
}

}  // namespace
