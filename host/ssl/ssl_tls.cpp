// The tunnel's control connection: TCP to the gateway and a verifying TLS client on top.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>

#include "host/debug_log.h"
#include "host/ssl/ssl_format.h"
#include "host/ssl/ssl_tunnel.h"
#include "platform/net/socket.h"

namespace {

constexpr int kSocketTimeoutMs = 15000;
constexpr int kConnectLimitMs = 15000;
constexpr int kHandshakeLimitMs = 40000;

// The socket-domain number of the last system error, 0 when there was none.
uint32_t LastSocketCode() {
  return errno == 0 ? 0 : platform::WinErrorFromErrno(errno, platform::ErrorDomain::kSocket);
}

bool SoftSocketCode(uint32_t code) {
  return code == 0 || code == platform::kWsaEwouldblock || code == platform::kWsaEtimedout;
}

bool IsIpv4Literal(const std::string& host) {
  in_addr a{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1;
}

// OpenSSL writes to the socket with plain write(); a peer that has gone must not kill us.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

std::string FormatHex32(uint32_t code) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(code));
  return buf;
}

bool SslTunnel::TcpConnect(const std::string& host, int port, std::string* err) {
  auto o = platform::net::TcpConnect(host, port, kConnectLimitMs, &cancel_requested_);
  if (o.stage == platform::net::ConnectStage::kResolve) {
    SetError(err, "DNS resolve failed for " + host);
    return false;
  }
  if (o.stage == platform::net::ConnectStage::kSocket) {
    SetError(err, "socket() failed");
    return false;
  }
  {
    // An apply thread may be reading it for the gateway's host route meanwhile.
    std::lock_guard<std::recursive_mutex> lock(route_mutex_);
    server_ip_ = o.ip;
  }
  if (o.error.errnum == ECANCELED) {
    SetError(err, "cancelled");
    return false;
  }
  if (o.stage != platform::net::ConnectStage::kOk) {
    SetError(err, "TCP connect failed to " + host + ":" + std::to_string(port));
    return false;
  }
  platform::net::SetIoTimeouts(o.fd, kSocketTimeoutMs);
  platform::net::SetNoDelay(o.fd, true);
  std::lock_guard<std::mutex> lock(state_mutex_);
  sock_ = o.fd;
  return true;
}

bool SslTunnel::TlsHandshake(const std::string& host, std::string* err) {
  IgnoreSigpipe();
  OPENSSL_init_ssl(0, nullptr);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    SetError(err, "SSL_CTX_new failed");
    return false;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A renegotiation the gateway starts mid-session is refused (TLS 1.2 has them).
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_default_verify_paths(ctx);
  SSL* ssl = SSL_new(ctx);
  if (!ssl) {
    SSL_CTX_free(ctx);
    SetError(err, "SSL_new failed");
    return false;
  }
  auto freeBoth = [&] {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  };
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
    DebugLog("TLS: SNI set failed (continuing)");
  }
  // The certificate must name the configured host: its address when it is an IPv4 literal.
  bool matchSet = IsIpv4Literal(host)
                      ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1
                      : SSL_set1_host(ssl, host.c_str()) == 1;
  if (!matchSet) {
    freeBoth();
    SetError(err, "TLS host check setup failed");
    return false;
  }
  int fd;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    fd = sock_;
  }
  if (SSL_set_fd(ssl, fd) != 1) {
    freeBoth();
    SetError(err, "SSL_set_fd failed");
    return false;
  }
  const int64_t deadline = NowMs() + kHandshakeLimitMs;
  int attempts = 0;
  while (!cancel_requested_) {
    if (NowMs() >= deadline) {
      freeBoth();
      SetError(err, "TLS handshake timeout");
      return false;
    }
    ERR_clear_error();
    errno = 0;
    int rc = SSL_connect(ssl);
    if (rc == 1) {
      // Logged before it is published: from then on a disconnect may free it.
      const SSL_CIPHER* c = SSL_get_current_cipher(ssl);
      DebugLog(std::string("TLS handshake OK openssl ver=") + SSL_get_version(ssl) +
               " cipher=" + (c ? SSL_CIPHER_get_name(c) : "?"));
      {
        // Read and write see the connection only under the TLS lock.
        std::lock_guard<std::mutex> tls(tls_mutex_);
        std::lock_guard<std::mutex> lock(state_mutex_);
        ssl_ctx_ = ctx;
        ssl_ = ssl;
      }
      return true;
    }
    ++attempts;
    int e = SSL_get_error(ssl, rc);
    uint32_t code = LastSocketCode();
    // A shut-down socket ends the handshake as a cancel, whatever OpenSSL makes of the EOF.
    if (cancel_requested_) break;
    if (e == SSL_ERROR_WANT_READ) {
      platform::net::WaitReadable(fd, 500);
    } else if (e == SSL_ERROR_WANT_WRITE) {
      platform::net::WaitWritable(fd, 500);
    } else if (e == SSL_ERROR_SYSCALL && SoftSocketCode(code) && code != 0) {
      DebugLog("TLS handshake SYSCALL soft wsa=" + FormatHex32(code) +
               " step=" + std::to_string(attempts));
    } else if (e == SSL_ERROR_SYSCALL) {
      freeBoth();
      SetError(err, "TLS SSL_connect SYSCALL wsa=" + FormatHex32(code));
      return false;
    } else {
      char text[256] = {};
      ERR_error_string_n(ERR_get_error(), text, sizeof text);
      freeBoth();
      SetError(err, "TLS SSL_connect failed e=" + std::to_string(e) + " " + text);
      return false;
    }
  }
  freeBoth();
  SetError(err, "TLS handshake cancelled");
  return false;
}

TlsIo SslTunnel::TlsReadSome(std::string* out, std::string* err) {
  std::lock_guard<std::mutex> tls(tls_mutex_);
  if (!out) {
    SetError(err, "TlsReadSome null out");
    return TlsIo::kNotReady;
  }
  out->clear();
  if (!recv_clear_.empty()) {
    out->swap(recv_clear_);
    recv_clear_.clear();
    return TlsIo::kDone;
  }
  if (!ssl_ || sock_ < 0) {
    SetError(err, "TLS not ready");
    return TlsIo::kNotReady;
  }
  char buf[16384];
  ERR_clear_error();
  errno = 0;
  int n = SSL_read(ssl_, buf, sizeof buf);
  if (n > 0) {
    out->assign(buf, static_cast<size_t>(n));
    while (SSL_pending(ssl_) > 0) {
      int m = SSL_read(ssl_, buf, sizeof buf);
      if (m < 1) break;
      recv_clear_.append(buf, static_cast<size_t>(m));
    }
    return TlsIo::kDone;
  }
  int e = SSL_get_error(ssl_, n);
  uint32_t code = LastSocketCode();
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ||
      (e == SSL_ERROR_SYSCALL && SoftSocketCode(code) && code != 0)) {
    if (err) *err = "WOULDBLOCK";
    return TlsIo::kWouldBlock;
  }
  if (e == SSL_ERROR_ZERO_RETURN) {
    SetError(err, "TLS recv closed");
  } else if (e == SSL_ERROR_SYSCALL) {
    // errno 0 here is the peer's plain close of TCP, not a time-out.
    SetError(err, code == 0 ? "TLS recv closed" : "TLS SSL_read SYSCALL wsa=" + FormatHex32(code));
  } else {
    SetError(err, "TLS SSL_read failed e=" + std::to_string(e));
  }
  return TlsIo::kLost;
}

TlsIo SslTunnel::TlsWrite(const void* data, size_t len, std::string* err) {
  std::lock_guard<std::mutex> tls(tls_mutex_);
  if (!ssl_ || sock_ < 0) {
    SetError(err, "TLS write: not ready");
    return TlsIo::kNotReady;
  }
  const char* p = static_cast<const char*>(data);
  size_t off = 0;
  while (off < len) {
    ERR_clear_error();
    errno = 0;
    int n = SSL_write(ssl_, p + off, static_cast<int>(len - off));
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    int e = SSL_get_error(ssl_, n);
    uint32_t code = LastSocketCode();
    if (e == SSL_ERROR_WANT_WRITE) {
      platform::net::WaitWritable(sock_, 50);
    } else if (e == SSL_ERROR_WANT_READ) {
      platform::net::WaitReadable(sock_, 50);
    } else if (e == SSL_ERROR_SYSCALL && SoftSocketCode(code) && code != 0) {
      platform::net::WaitWritable(sock_, 50);
    } else if (e == SSL_ERROR_SYSCALL) {
      SetError(err, "TLS SSL_write SYSCALL wsa=" + FormatHex32(code));
      return TlsIo::kLost;
    } else if (e == SSL_ERROR_ZERO_RETURN) {
      SetError(err, "TLS send closed");
      return TlsIo::kLost;
    } else {
      SetError(err, "TLS SSL_write failed e=" + std::to_string(e));
      return TlsIo::kLost;
    }
  }
  return TlsIo::kDone;
}

void SslTunnel::CloseTls() {
  SSL_CTX* ctx;
  SSL* ssl;
  // Under the TLS lock, as every read and write: none of them can still be inside the
  // connection when it is freed.
  std::lock_guard<std::mutex> tls(tls_mutex_);
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    ctx = ssl_ctx_;
    ssl = ssl_;
    ssl_ctx_ = nullptr;
    ssl_ = nullptr;
    recv_clear_.clear();
  }
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  if (ctx) SSL_CTX_free(ctx);
}
