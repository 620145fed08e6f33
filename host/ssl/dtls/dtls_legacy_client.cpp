/*
 * Opens a UDP socket to the gateway and has OpenSSL resume a session assembled by hand from a
 * master secret, a session id and a cipher. Connect checks its inputs and calls ConnectAttempt up
 * to three times; each attempt builds the socket, context and SSL object anew after freeing those
 * of the one before. Once an attempt succeeds, the socket turns non-blocking and Write and Read
 * carry the data, with 0 for "nothing now" and -1 for an error. Connect, Close, Write and Read
 * share one mutex, so a Close waits for a running Connect; the cancel flag is what ends that one
 * early.
 */
#include "host/ssl/dtls/dtls_legacy_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "host/debug_log.h"
#include "host/log_text.h"
#include "host/ssl/dtls/dtls_psk_socket.h"
#include "platform/net/socket.h"
#include "platform/sys_error.h"

namespace {

// Log and error texts in Connect spell out this number themselves, so they have to change with it.
constexpr int kAttempts = 3;

// Has to run before any call that may overwrite errno. In ConnectAttempt it is evaluated as part
// of the argument to fail, so before the socket is closed.
uint32_t LastSocketError() {
  return platform::WinErrorFromErrno(errno, platform::ErrorDomain::kSocket);
}

void SetErr(std::string* err, const std::string& text) {
  if (err) *err = text;
}

}  // namespace

// Oldest error first, since ERR_get_error removes entries in the order they were queued.
std::string OpenSslErrorText() {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof(text));
    if (!out.empty()) out += " | ";
    out += text;
  }
  return out.empty() ? "(no OpenSSL error queue)" : out;
}

std::string WsaText(uint32_t code) { return "WSA=" + std::to_string(code); }

DtlsLegacyClient::DtlsLegacyClient() : DtlsLegacyClient(Deps{}) {}

DtlsLegacyClient::DtlsLegacyClient(Deps deps) : deps_(deps) {}

// The mapped name loses the "OC-DTLS1_2-" prefix, so the DTLS 1.2 test in Connect has to look at
// the gateway's name, not at this result.
std::string DtlsLegacyClient::MapCipher(const std::string& name) {
  if (name == "OC-DTLS1_2-AES128-GCM") return "AES128-GCM-SHA256";
  if (name == "OC-DTLS1_2-AES256-GCM") return "AES256-GCM-SHA384";
  return name;
}

// A substring test, so it catches OpenSSL's "DES-CBC3-SHA" as well as longer names that hold
// either spelling.
bool DtlsLegacyClient::IsTripleDes(const std::string& name) {
  return name.find("DES-CBC3") != std::string::npos || name.find("3DES") != std::string::npos;
}

// rfind with position 0 can match only at the start, which makes this a prefix test.
bool DtlsLegacyClient::IsDtls12Cipher(const std::string& name) {
  return name.rfind("OC-DTLS1_2-", 0) == 0;
}

bool DtlsLegacyClient::ConfigureContext(SSL_CTX* ctx, bool dtls12, std::string* err) {
  // The old Cisco header means the pre-standard DTLS 0.9 (DTLS1_BAD_VER) of the gateway.
  const int version = dtls12 ? DTLS1_2_VERSION : DTLS1_BAD_VER;
  // The same version as lower and upper bound leaves nothing to negotiate: the handshake runs in
  // this version or fails.
  if (SSL_CTX_set_min_proto_version(ctx, version) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, version) != 1) {
    SetErr(err, "DTLS legacy: set proto version failed " + OpenSslErrorText());
    return false;
  }
  // A session made by SSL_SESSION_new carries no sign of an extended master secret, so the
  // extension is not offered for it either.
  uint64_t options = SSL_OP_NO_EXTENDED_MASTER_SECRET | SSL_OP_NO_ENCRYPT_THEN_MAC |
                     // The gateway resumes without the renegotiation extension, which
                     // OpenSSL 3 refuses by default; only this context allows it.
                     SSL_OP_LEGACY_SERVER_CONNECT;
  if (!dtls12) options |= SSL_OP_CISCO_ANYCONNECT;
  SSL_CTX_set_options(ctx, options);
  // DTLS 0.9 and its SHA-1 suites sit below OpenSSL 3's default security level.
  if (!dtls12) SSL_CTX_set_security_level(ctx, 0);
  // UDP discards whatever a read leaves of a datagram, so input is taken whole rather than header
  // first.
  SSL_CTX_set_read_ahead(ctx, 1);
  return true;
}

DtlsLegacyClient::~DtlsLegacyClient() { DtlsLegacyClient::Close(); }

// Callers hold mutex_. Each handle goes back to null or -1, so a second call does nothing. The SSL
// object goes before the socket because its BIO still refers to the descriptor.
void DtlsLegacyClient::FreeAttempt() {
  if (ssl_) SSL_free(ssl_);  // frees its BIO, which leaves the socket open
  ssl_ = nullptr;
  if (ctx_) SSL_CTX_free(ctx_);
  ctx_ = nullptr;
  if (sock_ >= 0) ::close(sock_);
  sock_ = -1;
}

// connected_ falls before the handles are freed, because IsConnected reads it without the lock.
void DtlsLegacyClient::Close() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  connected_ = false;
  FreeAttempt();  // no close_notify
}

// Tries a dotted address first, which needs no lookup, and asks the resolver only for a name. The
// port in out stays 0; ConnectAttempt fills it in.
bool DtlsLegacyClient::ResolveIpv4(const std::string& host, sockaddr_in* out, std::string* err) {
  std::memset(out, 0, sizeof(*out));
  out->sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) {
    SetErr(err, "DTLS legacy: resolve failed for " + host);
    return false;
  }
  // Only the first address of the list is used.
  out->sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  ::freeaddrinfo(res);
  return true;
}

// Holds the mutex through all attempts. With the default of 12000 ms, three silent attempts take
// about 36 seconds, name lookups not counted. On failure err gets the text of the last attempt.
bool DtlsLegacyClient::Connect(const std::string& host, int port, const uint8_t* masterSecret,
                               size_t masterLen, const uint8_t* sessionId, size_t sessionIdLen,
                               const std::string& cipher, bool dtls12, const std::string& srcAddr,
                               std::string* err) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  connected_ = false;
  if (!masterSecret || masterLen != 48) {
    SetErr(err, "DTLS legacy: master_secret must be 48 bytes");
    return false;
  }
  // In TLS 1.2 an empty session id asks for a new session, so there would be nothing to resume; 32
  // bytes is the protocol's maximum.
  if (!sessionId || sessionIdLen < 1 || sessionIdLen > 32) {
    SetErr(err, "DTLS legacy: session_id missing or too long");
    return false;
  }
  if (cipher.empty()) {
    SetErr(err, "DTLS legacy: empty cipher");
    return false;
  }
  const std::string mapped = MapCipher(cipher);
  if (IsTripleDes(mapped)) {
    SetErr(err, "DTLS legacy: 3DES suite refused: " + mapped);
    return false;
  }
  // A DTLS 1.2 suite can only run as DTLS 1.2, whichever header named it.
  const bool use12 = dtls12 || IsDtls12Cipher(cipher);
  DebugLog("DTLS legacy: begin host=" + LogText(host) + " port=" + std::to_string(port) +
          " cipher=" + LogText(mapped) + " dtls12=" + (use12 ? "1" : "0") +
          " sessionIdLen=" + std::to_string(sessionIdLen));
  std::string last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // A cancel during an attempt comes back as an ordinary failure, and this check then keeps the
    // next attempt from starting.
    if (Cancelled()) {
      SetErr(err, "DTLS legacy: cancelled");
      DebugLog("DTLS legacy: handshake cancelled");
      return false;
    }
    DebugLog("DTLS legacy: ClientHello attempt=" + std::to_string(attempt) + "/3 (12s)");
    last.clear();
    if (ConnectAttempt(host, port, masterSecret, masterLen, sessionId, sessionIdLen, mapped, use12,
                       srcAddr, attemptTimeoutMs_, &last)) {
      // The handshake ran on a blocking socket with a receive time-out. From here on Read must
      // return at once, since it holds the mutex that Write and Close need.
      int flags = ::fcntl(sock_, F_GETFL);
      ::fcntl(sock_, F_SETFL, flags | O_NONBLOCK);
      connected_ = true;
      return true;
    }
    DebugLog("DTLS legacy: attempt=" + std::to_string(attempt) + " failed: " + LogText(last));
  }
  SetErr(err, last.empty() ? "DTLS legacy failed after 3 attempts" : last);
  DebugLog("DTLS legacy failed after 3 ClientHello attempts");
  return false;
}

// On success sock_, ctx_ and ssl_ stay live and connected_ is left for Connect to set. On failure
// all three are freed again.
bool DtlsLegacyClient::ConnectAttempt(const std::string& host, int port,
                                      const uint8_t* masterSecret, size_t masterLen,
                                      const uint8_t* sessionId, size_t sessionIdLen,
                                      const std::string& cipher, bool dtls12,
                                      const std::string& srcAddr, int timeoutMs,
                                      std::string* err) {
  // Connect already holds this mutex, which is why it has to be recursive.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  FreeAttempt();
  // The text arrives fully built, so errno and the OpenSSL queue have been read before FreeAttempt
  // can disturb them.
  auto fail = [&](const std::string& text) {
    SetErr(err, text);
    FreeAttempt();
    return false;
  };
  sockaddr_in peer{};
  // Returns without fail: no handle is open yet and ResolveIpv4 has set err.
  if (!ResolveIpv4(host, &peer, err)) return false;
  peer.sin_port = htons(static_cast<uint16_t>(port));

  sock_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (sock_ < 0) return fail("DTLS legacy: socket failed " + WsaText(LastSocketError()));
  if (!platform::net::SetBufferSizes(sock_, kDtlsSocketBuffer))
    DebugLog("DTLS legacy: socket buffers below " + std::to_string(kDtlsSocketBuffer) + " bytes");
  // The source address is a wish: text that does not parse is ignored, and a failed bind leaves
  // the choice to the kernel. The local port stays 0, so the kernel picks one.
  in_addr src{};
  if (!srcAddr.empty() && ::inet_pton(AF_INET, srcAddr.c_str(), &src) == 1) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = src;
    if (::bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
      DebugLog("DTLS legacy: bind src " + srcAddr + " failed (continuing)");
  }
  // On UDP this sends nothing; it fixes the peer, so the kernel delivers datagrams from that
  // address and port only.
  if (::connect(sock_, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0)
    return fail("DTLS legacy: UDP connect failed " + WsaText(LastSocketError()));
  // Half a second at most per receive, so SSL_connect comes back with WANT_READ and the loop below
  // can look at the cancel flag and the clock.
  timeval tv{0, 500 * 1000};
  ::setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

  ctx_ = SSL_CTX_new(DTLS_client_method());
  if (!ctx_) return fail("DTLS legacy: SSL_CTX_new failed " + OpenSslErrorText());
  std::string cfgErr;
  if (!ConfigureContext(ctx_, dtls12, &cfgErr)) return fail(cfgErr);
  if (SSL_CTX_set_cipher_list(ctx_, cipher.c_str()) != 1)
    return fail("DTLS legacy: SSL_CTX_set_cipher_list(" + cipher + ") failed " +
                OpenSslErrorText());
  ssl_ = SSL_new(ctx_);
  if (!ssl_) return fail("DTLS legacy: SSL_new failed " + OpenSslErrorText());
  SSL_set_connect_state(ssl_);

  // The session needs OpenSSL's cipher object, not its name. The exact compare also refuses group
  // words: "HIGH" passes SSL_CTX_set_cipher_list, yet no cipher bears that name.
  const SSL_CIPHER* found = nullptr;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(ssl_);
  for (int i = 0; ciphers && i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
    if (cipher == SSL_CIPHER_get_name(c)) {
      found = c;
      break;
    }
  }
  if (!found) return fail("DTLS legacy: cipher not found in OpenSSL: " + cipher);

  SSL_SESSION* session = SSL_SESSION_new();
  if (!session) return fail("DTLS legacy: SSL_SESSION_new failed " + OpenSslErrorText());
  const char* step = nullptr;
  // The chain stops at the first call that fails and step names it. The version must be the one
  // ConfigureContext pinned, or the session does not fit the connection.
  if (SSL_SESSION_set_protocol_version(session, dtls12 ? DTLS1_2_VERSION : DTLS1_BAD_VER) != 1)
    step = "DTLS legacy: SESSION set_protocol_version failed ";
  else if (SSL_SESSION_set1_master_key(session, masterSecret, masterLen) != 1)
    step = "DTLS legacy: SESSION set1_master_key failed ";
  else if (SSL_SESSION_set1_id(session, sessionId, static_cast<unsigned int>(sessionIdLen)) != 1)
    step = "DTLS legacy: SESSION set1_id failed ";
  else if (SSL_SESSION_set_cipher(session, found) != 1)
    step = "DTLS legacy: SESSION set_cipher failed ";
  else if (SSL_set_session(ssl_, session) != 1)
    step = "DTLS legacy: SSL_set_session failed ";
  // SSL_set_session took its own reference, so ours is dropped whether or not a step failed.
  SSL_SESSION_free(session);
  if (step) return fail(step + OpenSslErrorText());

  // BIO_NOCLOSE keeps the descriptor ours, to be closed once by FreeAttempt. After SSL_set_bio the
  // BIO itself belongs to ssl_.
  BIO* bio = BIO_new_dgram(sock_, BIO_NOCLOSE);
  if (!bio) return fail("DTLS legacy: BIO_new_dgram failed " + OpenSslErrorText());
  BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &peer);
  SSL_set_bio(ssl_, bio, bio);

  // The clock starts after lookup and setup, so timeoutMs covers the handshake alone.
  const int64_t start = NowMs();
  ERR_clear_error();
  int rc;
  // SSL_get_error also looks at this thread's error queue, so the queue is emptied before each
  // SSL_connect; a stale entry would turn a plain WANT_READ into a failure.
  while ((rc = SSL_connect(ssl_)) != 1) {
    int e = SSL_get_error(ssl_, rc);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
      return fail("DTLS legacy: SSL_connect failed err=" + std::to_string(e) + " " +
                  OpenSslErrorText());
    if (Cancelled()) return fail("DTLS legacy: cancelled");
    if (NowMs() - start >= timeoutMs)
      return fail("DTLS legacy: handshake timeout after " + std::to_string(timeoutMs) +
                  "ms openssl=" + OpenSslErrorText());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ERR_clear_error();
  }
  // No certificate check is set up in this context. Resuming is what shows that the peer holds the
  // same master secret, so a full handshake counts as a failure even though it completed.
  if (SSL_session_reused(ssl_) != 1)
    return fail(
        "DTLS legacy: handshake OK but session not reused (possible MITM or wrong "
        "master/session-id); refusing");
  DebugLog(std::string("DTLS legacy: handshake OK ver=") + SSL_get_version(ssl_) + " cipher=" +
          SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_)) + " reused=1");
  return true;
}

// Returns the bytes taken, 0 when OpenSSL cannot send now, or -1. Empty input is an error, not a
// write of nothing.
int32_t DtlsLegacyClient::Write(const uint8_t* data, size_t len) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!connected_ || !ssl_ || !data || len == 0) return -1;
  ERR_clear_error();
  int n = SSL_write(ssl_, data, static_cast<int>(len));
  if (n > 0) return n;
  int e = SSL_get_error(ssl_, n);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
  DebugLog("DTLS legacy write fail err=" + std::to_string(e) + " " + OpenSslErrorText());
  return -1;
}

// Returns the bytes read, 0 when nothing is there, or -1. The peer's close_notify also gives 0, so
// the caller cannot tell it from a quiet channel.
int32_t DtlsLegacyClient::Read(uint8_t* buffer, size_t capacity) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!connected_ || !ssl_ || !buffer || capacity == 0) return -1;
  ERR_clear_error();
  // Cleared so that the socket error examined below comes from this read and not from an earlier
  // call.
  errno = 0;
  // SSL_read takes an int; a larger capacity is cut to the greatest int instead of turning
  // negative.
  int n = SSL_read(ssl_, buffer, static_cast<int>(capacity > 0x7FFFFFFF ? 0x7FFFFFFF : capacity));
  if (n > 0) return n;
  int e = SSL_get_error(ssl_, n);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_ZERO_RETURN)
    return 0;
  // OpenSSL may report a socket time-out or would-block as a failure; both only mean that no
  // datagram has come.
  uint32_t wsa = LastSocketError();
  if (wsa == platform::kWsaEwouldblock || wsa == platform::kWsaEtimedout) return 0;
  DebugLog("DTLS legacy read fail err=" + std::to_string(e) + " wsa=" + std::to_string(wsa) + " " +
          OpenSslErrorText());
  return -1;
}
