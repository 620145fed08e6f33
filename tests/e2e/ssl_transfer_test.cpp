// A large TCP transfer through the SSL tunnel to ocserv, up and then down, over TLS and over
// DTLS, with the adapter's offloads (what a user gets) and with the plain device: what arrives
// at each end hashes as what was sent, and the adapter's packet count shows whether the kernel
// handed the client's stream over in large segments or frame by frame.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/debug_log.h"
#include "host/ssl/ssl_tunnel.h"
#include "platform/tun/tun.h"
#include "rig/ocserv_gateway.h"
#include "rig/rig.h"

namespace {

using namespace std::chrono_literals;

// Sends 48 MiB up one TCP connection through the tunnel and 48 MiB back down it, and compares
// length and SHA-256 at each receiving end. Both directions are generated from a seed, so HashOf
// can work out the expected hashes beforehand without keeping the data. Sink is the far end, on a
// thread in the gateway's namespace, and starts the download only when the client has half-closed
// its side. The test repeats this for each Mode.
constexpr size_t kBytes = size_t(48) << 20;
constexpr uint16_t kPort = 5001;
constexpr int kMtu = 1300;

struct Mode {
  bool dtls;
  bool offloads;
};

// Pseudo-random bytes of a seed, so a reordered or repeated piece changes the hash.
class ByteStream {
 public:
  // The seed must not be zero: shifts and XORs of zero stay zero, and the stream would be all zero
  // bytes.
  explicit ByteStream(uint64_t seed) : x_(seed) {}
  void Fill(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      // Each step of the generator yields 8 bytes, lowest first; seed 1 gives 0x40822041, so the
      // stream starts 41 20 82 40. What is left of a word carries over to the next call, so the
      // bytes don't depend on how the stream is cut into calls.
      if (left_ == 0) {
        x_ ^= x_ << 13;
        x_ ^= x_ >> 7;
        x_ ^= x_ << 17;
        word_ = x_;
        left_ = 8;
      }
      p[i] = static_cast<uint8_t>(word_);
      word_ >>= 8;
      --left_;
    }
  }

 private:
  uint64_t x_, word_ = 0;
  int left_ = 0;
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Add(const uint8_t* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  // Finishes the digest, so it may be called once, after the last Add.
  std::string Hex() {
    unsigned char d[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, d, &len);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out += digits[d[i] >> 4];
      out += digits[d[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string HashOf(uint64_t seed) {
  ByteStream s(seed);
  Sha256 h;
  std::vector<uint8_t> buf(65536);
  // Whole buffers are hashed, so kBytes has to be a multiple of 65536 (here 768 buffers);
  // SendStream counts the same way, and the two must stay in step.
  for (size_t sent = 0; sent < kBytes; sent += buf.size()) {
    s.Fill(buf.data(), buf.size());
    h.Add(buf.data(), buf.size());
  }
  return h.Hex();
}

void SetTimeouts(int fd) {
  // A stalled transfer ends after 30 s as a failed send or a short count, which says more than
  // running into the limit of the whole test.
  timeval t{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

bool SendStream(int fd, uint64_t seed) {
  ByteStream s(seed);
  std::vector<uint8_t> buf(65536);
  for (size_t sent = 0; sent < kBytes; sent += buf.size()) {
    s.Fill(buf.data(), buf.size());
    for (size_t off = 0; off < buf.size();) {
      // send may take only part of the buffer, hence the inner loop. MSG_NOSIGNAL turns a broken
      // connection into an error return instead of a SIGPIPE that would kill the process.
      const ssize_t n = ::send(fd, buf.data() + off, buf.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
  }
  return true;
}

// The hash of everything up to the end of the stream, and its length.
std::string ReceiveStream(int fd, size_t* got) {
  Sha256 h;
  std::vector<uint8_t> buf(65536);
  *got = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // The end of the stream, an error and a timeout all end up here, so a caller has to compare
    // the length as well.
    if (n <= 0) break;
    h.Add(buf.data(), static_cast<size_t>(n));
    *got += static_cast<size_t>(n);
  }
  return h.Hex();
}

// In the gateway's namespace (a thread joins it on its own) on kInsideHost: takes the upload
// to its end, then sends the download and closes.
struct Sink {
  std::atomic<bool> listening{false};
  // This and the next two fields are written by the thread without a lock; read them only after
  // joining it.
  std::string uploadHash;
  size_t uploaded = 0;
  bool downloadSent = false;
  std::thread thread;

  explicit Sink(const std::string& gwNs) {
    // gwNs is copied because the thread may run on after the constructor's argument is gone. setns
    // moves only the calling thread, so the test's own thread stays in the client's namespace.
    thread = std::thread([this, gwNs] {
      const int ns = ::open(("/var/run/netns/" + gwNs).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return;
      ::close(ns);
      // A socket belongs to the namespace it is created in, so this has to come after setns.
      const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kPort);
      inet_pton(AF_INET, rig::kInsideHost, &a.sin_addr);
      if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0) {
        ::close(ls);
        return;
      }
      timeval t{60, 0};
      // On a listening socket the receive timeout also limits accept, so the join can't hang when
      // the client never connects.
      setsockopt(ls, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
      // Set only once listen has succeeded; on the failure paths above it stays false and the
      // test's wait for it runs out.
      listening = true;
      const int fd = ::accept(ls, nullptr, nullptr);
      ::close(ls);
      if (fd < 0) return;
      SetTimeouts(fd);
      uploadHash = ReceiveStream(fd, &uploaded);
      downloadSent = SendStream(fd, 2);
      ::close(fd);
    });
  }
  ~Sink() {
    // The test joins the thread itself before it reads the results; this join is for an early
    // return after a failed ASSERT.
    if (thread.joinable()) thread.join();
  }
};

uint64_t AdapterCount(const std::string& name) {
  // The kernel counts from its own side: tx_packets are packets handed to the adapter for the
  // tunnel to read, rx_packets those the tunnel wrote into it.
  return std::stoull(rig::ReadFile("/sys/class/net/DravikSSL/statistics/" + name));
}

class SslTransfer : public ::testing::TestWithParam<Mode> {};

TEST_P(SslTransfer, BytesArriveAsSentBothWays) {
  TBQ_REQUIRE_ROOT();
  const Mode mode = GetParam();
  rig::Netns client("xferc"), gwns("xferg");
  rig::Veth link(client, gwns, "uplink0", "down0");
  client.SetDefaultRoute(link.addr_b);
  rig::OcservOptions o = rig::SplitTunnelOptions(link.addr_b);
  o.dtls = mode.dtls ? rig::DtlsMode::kPsk : rig::DtlsMode::kNone;
  rig::OcservGateway gw(gwns, o);
  gw.AddTunnelOnlyAddress(rig::kInsideHost);
  client.InstallTrustStore(gw.ca_pem());
  // The seeds must match those given to SendStream, 1 in the client and 2 in Sink. They differ so
  // that an echoed upload can't pass for the download.
  const std::string upHash = HashOf(1), downHash = HashOf(2);

  rig::InNetnsOptions limit;
  limit.limit = 180s;
  auto in_ns = rig::InNetns(client, [&] {
    SslTunnel::Deps deps = SslTunnel::Deps::Linux();
    if (!mode.offloads) deps.tun = platform::tun::MakeLinuxDriver({.offloads = false, .log = DebugLog});
    SslTunnel t(std::move(deps));
    SslConfig c;
    c.server = gw.host();
    c.port = 443;
    c.sessionCookie = gw.LoginCookie();
    c.splitRouting = true;
    c.routes = {rig::kInsideNet};
    c.mtu = kMtu;
    std::string err;
    ASSERT_TRUE(t.Connect(c, &err)) << err;
    const Transport want = mode.dtls ? Transport::kUdp : Transport::kTcp;
    // The transfer must not begin on the other transport, or the run would measure the wrong one.
    ASSERT_TRUE(rig::WaitUntil([&] { return t.DataTransport() == want; }, 20s));

    Sink sink(gwns.name());
    ASSERT_TRUE(rig::WaitUntil([&] { return sink.listening.load(); }, 10s));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    inet_pton(AF_INET, rig::kInsideHost, &a.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    SetTimeouts(fd);

    // Taken after the connect, so the TCP handshake's first packets stay out of the count.
    const uint64_t reads0 = AdapterCount("tx_packets");
    EXPECT_TRUE(SendStream(fd, 1));
    ::shutdown(fd, SHUT_WR);
    size_t downloaded = 0;
    // Sink sends nothing until it sees the end of the upload, so without the half-close above both
    // ends would wait for their timeouts.
    const std::string got = ReceiveStream(fd, &downloaded);
    ::close(fd);
    sink.thread.join();
    // Read after the download, so the difference also holds the ACKs the client sent for it, not
    // just the upload's packets.
    const uint64_t reads = AdapterCount("tx_packets") - reads0;
    const uint64_t writes = AdapterCount("rx_packets");

    EXPECT_EQ(sink.uploaded, kBytes);
    EXPECT_EQ(sink.uploadHash, upHash);
    EXPECT_TRUE(sink.downloadSent);
    EXPECT_EQ(downloaded, kBytes);
    EXPECT_EQ(got, downHash);
    EXPECT_EQ(t.DataTransport(), want) << "the stream stayed on its transport";
    // Frames of at most the MTU take kBytes / kMtu packets and more; an ACK-clocked stream
    // still comes in segments of a few frames each.
    const uint64_t frames = kBytes / kMtu;
    if (mode.offloads)
      EXPECT_LT(reads * 2, frames) << reads << " reads of the adapter for the upload";
    else
      EXPECT_GE(reads, frames) << reads << " reads of the adapter for the upload";
    rig::Note("the adapter read " + std::to_string(reads) + " times for the upload and was "
              "written " + std::to_string(writes) + " times in all");
    EXPECT_TRUE(t.Disconnect(nullptr));
  }, limit);
  EXPECT_TRUE(in_ns);
  EXPECT_EQ(gw.TunnelOnlyDrops(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, SslTransfer,
                         ::testing::Values(Mode{false, true}, Mode{false, false},
                                           Mode{true, true}, Mode{true, false}),
                         [](const ::testing::TestParamInfo<Mode>& i) {
                           // Test names may hold only letters and digits here and must differ;
                           // Mode{true, false} becomes DtlsPlainDevice.
                           return std::string(i.param.dtls ? "Dtls" : "Tls") +
                                  (i.param.offloads ? "Offloads" : "PlainDevice");
                         });

}  // namespace
