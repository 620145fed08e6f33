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

// A peer that has gone must not kill us (our sends pass MSG_NOSIGNAL; this covers the rest).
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
      // Read and write see the connection only under the TLS lock.
      std::lock_guard<std::mutex> tls(tls_mutex_);
      if (!AdoptTlsLocked(ctx, ssl, fd)) {
        freeBoth();
        SetError(err, "TLS BIO setup failed");
        return false;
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

bool SslTunnel::AdoptTlsLocked(SSL_CTX* ctx, SSL* ssl, int fd) {
  auto io = std::make_unique<TlsSocketIo>(fd);
  BIO* bio = io->NewBio();
  if (!bio) return false;
  SSL_set_bio(ssl, bio, bio);  // the socket BIO of the handshake goes; the socket stays
  std::lock_guard<std::mutex> lock(state_mutex_);
  tls_io_ = std::move(io);
  ssl_ctx_ = ctx;
  ssl_ = ssl;
  return true;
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
  if (!ssl_ || sock_ < 0 || !tls_io_) {
    SetError(err, "TLS not ready");
    return TlsIo::kNotReady;
  }
  // Called when the socket polled readable: one recv may go to it.
  tls_io_->NewRead();
  char buf[16384];
  if (ERR_peek_error() != 0) ERR_clear_error();
  errno = 0;
  int n = SSL_read(ssl_, buf, sizeof buf);
  if (n > 0) {
    out->assign(buf, static_cast<size_t>(n));
    // Every record that has arrived, without waiting for more: a worker's non-blocking
    // socket answers "retry" without a system call once it is known to be empty.
    while (SSL_pending(ssl_) > 0 || tls_io_->Buffered() > 0 || tls_io_->NonBlocking()) {
      int m = SSL_read(ssl_, buf, sizeof buf);
      if (m < 1) break;
      out->append(buf, static_cast<size_t>(m));
    }
    if (ERR_peek_error() != 0) ERR_clear_error();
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

TlsIo SslTunnel::SealLocked(const void* data, size_t len, std::string* err) {
  if (!ssl_ || sock_ < 0 || !tls_io_) {
    SetError(err, "TLS write: not ready");
    return TlsIo::kNotReady;
  }
  if (len == 0) return TlsIo::kDone;
  // Once per record: clearing walks every slot of the error queue, looking only reads its ends.
  if (ERR_peek_error() != 0) ERR_clear_error();
  // Our BIO takes every byte: one call, one record (a frame is far below a record's limit).
  const int n = SSL_write(ssl_, data, static_cast<int>(len));
  if (n > 0 && static_cast<size_t>(n) == len) return TlsIo::kDone;
  const int e = SSL_get_error(ssl_, n);
  SetError(err, e == SSL_ERROR_ZERO_RETURN ? std::string("TLS send closed")
                                           : "TLS SSL_write failed e=" + std::to_string(e));
  return TlsIo::kLost;
}

TlsIo SslTunnel::FlushLocked(bool wait, std::string* err) {
  if (!tls_io_ || sock_ < 0) {
    SetError(err, "TLS write: not ready");
    return TlsIo::kNotReady;
  }
  int errnum = 0;
  switch (tls_io_->Flush(wait, &errnum)) {
    case TlsSocketIo::Flushed::kDone:
      return TlsIo::kDone;
    case TlsSocketIo::Flushed::kWouldBlock:
      return TlsIo::kWouldBlock;
    case TlsSocketIo::Flushed::kLost:
      break;
  }
  const uint32_t code = platform::WinErrorFromErrno(errnum, platform::ErrorDomain::kSocket);
  SetError(err, "TLS SSL_write SYSCALL wsa=" + FormatHex32(code));
  return TlsIo::kLost;
}

TlsIo SslTunnel::TlsWrite(const void* data, size_t len, std::string* err) {
  std::lock_guard<std::mutex> tls(tls_mutex_);
  const TlsIo io = SealLocked(data, len, err);
  // Records queued before this one go out first.
  return io == TlsIo::kDone ? FlushLocked(true, err) : io;
}

TlsIo SslTunnel::TlsQueue(const void* data, size_t len, std::string* err) {
  std::lock_guard<std::mutex> tls(tls_mutex_);
  return SealLocked(data, len, err);
}

TlsIo SslTunnel::TlsFlush(std::string* err) {
  std::lock_guard<std::mutex> tls(tls_mutex_);
  return FlushLocked(false, err);
}

size_t SslTunnel::TlsUnsent() {
  std::lock_guard<std::mutex> tls(tls_mutex_);
  return tls_io_ ? tls_io_->Unsent() : 0;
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
    // The close_notify, behind what the worker left, as far as the socket takes it now.
    if (tls_io_) tls_io_->Flush(false, nullptr);
    SSL_free(ssl);  // frees our BIO before the object it points at
  }
  tls_io_.reset();
  if (ctx) SSL_CTX_free(ctx);
}
