// An OpenSSL DTLS server on a loopback UDP port, run on its own thread: the independent peer
// that proves the clients speak real DTLS.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class OpenSslDtlsPeer {
 public:
  // setup configures the context before the server starts (cipher, PSK, sessions, cert).
  explicit OpenSslDtlsPeer(std::function<void(SSL_CTX*)> setup) {
    ctx_ = SSL_CTX_new(DTLS_server_method());
    SSL_CTX_set_session_id_context(ctx_, reinterpret_cast<const uint8_t*>("t"), 1);
    setup(ctx_);
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }

  ~OpenSslDtlsPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (ssl_) SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }

  int port() const { return port_; }

  // Accepts one client, then echoes every record with its first byte replaced by 0x04.
  void Start() {
    thread_ = std::thread([this] { Serve(); });
  }

  std::atomic<bool> accepted{false};
  std::atomic<bool> reused{false};
  std::vector<uint8_t> lastRecord;  // written before `records` grows
  std::atomic<int> records{0};

 private:
  void Serve() {
    // Learn the client's address from its first datagram and talk only to it.
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    uint8_t b;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) break;
    }
    if (stop_) return;
    ::recvfrom(fd_, &b, 1, MSG_PEEK, reinterpret_cast<sockaddr*>(&peer), &len);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&peer), len);
    ssl_ = SSL_new(ctx_);
    BIO* bio = BIO_new_dgram(fd_, BIO_NOCLOSE);
    BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &peer);
    SSL_set_bio(ssl_, bio, bio);
    timeval tv{0, 20000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    int rc;
    while ((rc = SSL_accept(ssl_)) != 1) {
      int e = SSL_get_error(ssl_, rc);
      if (stop_ || (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)) return;
      DTLSv1_handle_timeout(ssl_);
    }
    reused = SSL_session_reused(ssl_) == 1;
    accepted = true;
    uint8_t buf[4096];
    while (!stop_) {
      int n = SSL_read(ssl_, buf, sizeof(buf));
      if (n <= 0) {
        int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
        return;
      }
      lastRecord.assign(buf, buf + n);
      ++records;
      buf[0] = 0x04;
      SSL_write(ssl_, buf, n);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
