// Keeps an idle DTLS channel alive: gateways such as ocserv do not probe the client over DTLS;
// they end the session when nothing has arrived on UDP for a few DPD periods. After one DPD
// period without a record sent, the next Read sends a DPD request (type 0x03); the gateway's
// response comes back through Read like any other record.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "host/ssl/dtls/dtls_transport.h"
#include "platform/clock/monotonic.h"

class DtlsKeepaliveTransport : public DtlsTransport {
 public:
  DtlsKeepaliveTransport(std::shared_ptr<DtlsTransport> inner, std::chrono::milliseconds idle,
                         platform::clock::Monotonic& clock = platform::clock::SystemMonotonic());
  ~DtlsKeepaliveTransport() override;

  void Close() override;
  int32_t Write(const uint8_t* data, size_t len) override;
  int32_t Read(uint8_t* buf, size_t cap) override;
  int32_t Queue(uint8_t type, const uint8_t* payload, size_t len) override;
  size_t Flush() override { return inner_->Flush(); }
  bool Buffered() const override { return inner_->Buffered(); }
  bool Drained() const override { return inner_->Drained(); }
  bool IsConnected() const override;
  int WaitFd() const override { return inner_->WaitFd(); }
  int64_t MsUntilDue() const override;

 private:
  int64_t NowMs() const { return clock_.NowMs(); }

  std::shared_ptr<DtlsTransport> inner_;
  std::chrono::milliseconds idle_;
  platform::clock::Monotonic& clock_;
  std::atomic<int64_t> lastSendMs_;
};

// The probe interval for the gateway's X-DTLS-DPD (or X-CSTP-DPD) seconds; 30 s when absent.
std::chrono::milliseconds DtlsKeepaliveInterval(int dpdSeconds);
