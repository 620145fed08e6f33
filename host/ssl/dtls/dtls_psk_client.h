// DTLS 1.2 client with a pre-shared key (TLS_PSK_WITH_AES_128_GCM_SHA256): one fixed path
// through the handshake, one record per datagram, no retransmission within an attempt.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/ssl/dtls/dtls_keys.h"
#include "host/ssl/dtls/dtls_psk_socket.h"
#include "host/ssl/dtls/dtls_record.h"
#include "host/ssl/dtls/dtls_transport.h"
#include "host/ssl/dtls/log_limiter.h"
#include "platform/clock/monotonic.h"
#include "platform/crypto/aes_gcm_key.h"

typedef struct ssl_st SSL;

class DtlsPskClient : public DtlsTransport {
 public:
  // Draws the 32-byte client random; false when no random is available.
  using RandomSource = bool (*)(uint8_t* out, size_t len);

  // The UDP socket it opens and the clock of its handshake limits; tests give their own.
  struct Deps {
    DtlsUdpOpener opener = OpenDtlsUdpSocket;
    platform::clock::Monotonic* clock = &platform::clock::SystemMonotonic();
  };

  DtlsPskClient();
  explicit DtlsPskClient(Deps deps);
  ~DtlsPskClient() override;

  bool Connect(const std::string& host, int port, const uint8_t* psk, size_t pskLen,
               const uint8_t* appId, size_t appIdLen, const std::string& srcAddr,
               std::string* err);
  bool Handshake(const uint8_t* psk, size_t pskLen, const uint8_t* appId, size_t appIdLen,
                 int timeoutMs, std::string* err);

  void Close() override;
  int32_t Write(const uint8_t* data, size_t len) override;
  int32_t Read(uint8_t* buffer, size_t capacity) override;
  int32_t Queue(uint8_t type, const uint8_t* payload, size_t len) override;
  size_t Flush() override;
  bool Buffered() const override;
  bool Drained() const override;
  bool IsConnected() const override { return connected_.load(); }
  int WaitFd() const override { return socket_ ? socket_->Fd() : -1; }

  bool SealRecord(uint16_t epoch, uint64_t sequence, uint8_t type, const uint8_t* plain,
                  size_t len, std::vector<uint8_t>* out, std::string* err);
  bool OpenRecord(uint16_t epoch, uint64_t sequence, uint8_t type, const uint8_t* fragment,
                  size_t len, std::vector<uint8_t>* out, std::string* err);

  // Seams for tests: attempt time-out and pause between attempts, the random source.
  void SetTiming(int attemptTimeoutMs, int pauseMs);
  void SetRandomSource(RandomSource source) { random_ = source; }
  // A flag that, once true, ends a handshake in progress within a fraction of a second.
  void SetCancelFlag(const std::atomic<bool>* cancel) { cancel_ = cancel; }

 private:
  bool ReceiveServerHello(int64_t deadline, uint8_t serverRandom[kDtlsRandomSize],
                          std::vector<uint8_t>* serverHello, std::vector<uint8_t>* helloDone,
                          std::string* err);
  bool ReceiveServerFinished(int64_t deadline, const uint8_t master[kDtlsMasterSecretSize],
                             const std::vector<uint8_t>& transcript, std::string* err);

  int64_t NowMs() const { return deps_.clock->NowMs(); }
  // The next receive waits until the deadline, at most one step, so a cancel is seen soon.
  void WaitStep(DtlsUdpSocket* sock, int64_t deadline);

  // Keys ready for the data records, made once the handshake is done; cleared with keys_.
  bool ReadyRecordKeys();
  void ClearBatches();

  Deps deps_;
  std::unique_ptr<DtlsUdpSocket> socket_;
  platform::crypto::Aes128GcmKey sealKey_, openKey_;
  // Records sealed by Queue, sent by Flush; datagrams received by one RecvMany, handed out
  // by Read one by one. A RecvMany that did not fill every slot emptied the socket.
  std::vector<uint8_t> sendArea_;
  std::vector<DtlsDatagram> sendBatch_;
  std::vector<uint8_t> recvArea_;
  std::vector<DtlsDatagram> recvSlots_;
  size_t recvNext_ = 0, recvCount_ = 0;
  bool recvDrained_ = false;
  uint8_t plain_[4096];
  std::atomic<bool> connected_{false};
  uint64_t writeSequence_ = 0;
  DtlsPskKeys keys_;
  DtlsReplayWindow replay_;  // the gateway's application-data records
  std::recursive_mutex mutex_;
  int attemptTimeoutMs_ = 12000;
  int pauseMs_ = 200;
  RandomSource random_;
  const std::atomic<bool>* cancel_ = nullptr;
  LogLimiter badRecordLog_{std::chrono::seconds(10), *deps_.clock};

  bool Cancelled() const { return cancel_ && cancel_->load(); }
};

// The 32-byte key exported from the TLS connection with "EXPORTER-openconnect-psk".
bool ExportPsk(SSL* ssl, uint8_t out[32], std::string* err);
