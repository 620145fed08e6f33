// DTLS client on OpenSSL that resumes the session preset from the CONNECT exchange (the
// master secret we sent, the session id and cipher the gateway returned). Any handshake that
// does not resume exactly that session is refused.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "host/ssl/dtls/dtls_transport.h"
#include "platform/clock/monotonic.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

class DtlsLegacyClient : public DtlsTransport {
 public:
  // The clock of its handshake limit; tests give their own.
  struct Deps {
    platform::clock::Monotonic* clock = &platform::clock::SystemMonotonic();
  };

  DtlsLegacyClient();
  explicit DtlsLegacyClient(Deps deps);
  ~DtlsLegacyClient() override;

  bool Connect(const std::string& host, int port, const uint8_t* masterSecret, size_t masterLen,
               const uint8_t* sessionId, size_t sessionIdLen, const std::string& cipher,
               bool dtls12, const std::string& srcAddr, std::string* err);
  bool ConnectAttempt(const std::string& host, int port, const uint8_t* masterSecret,
                      size_t masterLen, const uint8_t* sessionId, size_t sessionIdLen,
                      const std::string& opensslCipher, bool dtls12, const std::string& srcAddr,
                      int timeoutMs, std::string* err);

  void Close() override;
  int32_t Write(const uint8_t* data, size_t len) override;
  int32_t Read(uint8_t* buffer, size_t capacity) override;
  bool IsConnected() const override { return connected_.load(); }
  int WaitFd() const override { return sock_; }

  static bool ResolveIpv4(const std::string& host, sockaddr_in* out, std::string* err);
  // Version bounds, options and security level of one attempt's context.
  static bool ConfigureContext(SSL_CTX* ctx, bool dtls12, std::string* err);
  // The gateway's DTLS 1.2 names mapped to OpenSSL's; others unchanged.
  static std::string MapCipher(const std::string& gatewayName);
  // True for the gateway's names of DTLS 1.2 suites, which only run as DTLS 1.2.
  static bool IsDtls12Cipher(const std::string& gatewayName);
  // 3DES suites are neither offered nor accepted.
  static bool IsTripleDes(const std::string& name);

  // Seam for tests: the attempt time-out.
  void SetAttemptTimeout(int ms) { attemptTimeoutMs_ = ms; }
  // A flag that, once true, ends a handshake in progress within a fraction of a second.
  void SetCancelFlag(const std::atomic<bool>* cancel) { cancel_ = cancel; }

 private:
  void FreeAttempt();
  int64_t NowMs() const { return deps_.clock->NowMs(); }

  Deps deps_;

  int sock_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::atomic<bool> connected_{false};
  std::recursive_mutex mutex_;
  int attemptTimeoutMs_ = 12000;
  const std::atomic<bool>* cancel_ = nullptr;

  bool Cancelled() const { return cancel_ && cancel_->load(); }
};

// Every error waiting in this thread's OpenSSL queue, joined by " | "; empties the queue.
std::string OpenSslErrorText();
// "WSA=%d" of a Windows-compatible socket error number.
std::string WsaText(uint32_t code);
