/*
 * Wraps another transport and notes the time of each send it takes; Read compares that time with
 * the idle period and sends a probe first when the period has run out. MsUntilDue derives a poll
 * time-out from the same time, so a caller that sleeps that long and then calls Read probes when
 * due. Close and destruction both close the inner transport.
 */
#include "host/ssl/dtls/dtls_upgrade_keepalive.h"

#include <algorithm>

namespace {

constexpr uint8_t kDpdRequest = 0x03;

}  // namespace

DtlsKeepaliveTransport::DtlsKeepaliveTransport(std::shared_ptr<DtlsTransport> inner,
                                               std::chrono::milliseconds idle,
                                               platform::clock::Monotonic& clock)
    : inner_(std::move(inner)), idle_(idle), clock_(clock), lastSendMs_(clock.NowMs()) {}

DtlsKeepaliveTransport::~DtlsKeepaliveTransport() { inner_->Close(); }

void DtlsKeepaliveTransport::Close() { inner_->Close(); }

bool DtlsKeepaliveTransport::IsConnected() const { return inner_->IsConnected(); }

int32_t DtlsKeepaliveTransport::Write(const uint8_t* data, size_t len) {
  int32_t n = inner_->Write(data, len);
  if (n > 0) lastSendMs_ = NowMs();
  return n;
}

int32_t DtlsKeepaliveTransport::Queue(uint8_t type, const uint8_t* payload, size_t len) {
  int32_t n = inner_->Queue(type, payload, len);
  if (n > 0) lastSendMs_ = NowMs();
  return n;
}

int32_t DtlsKeepaliveTransport::Read(uint8_t* buf, size_t cap) {
  if (inner_->IsConnected() && NowMs() - lastSendMs_ >= idle_.count()) {
    // A failed probe is not an error of the read; the next Write reports the channel.
    Write(&kDpdRequest, 1);
    // Set even when the probe failed; otherwise each Read would probe again and MsUntilDue would
    // stay at 0.
    lastSendMs_ = NowMs();
  }
  return inner_->Read(buf, cap);
}

int64_t DtlsKeepaliveTransport::MsUntilDue() const {
  if (!inner_->IsConnected()) return inner_->MsUntilDue();
  // With idle 30000, a send at 1000 and now 21000, 10000 remain. Overdue gives 0, since -1 would
  // mean never.
  const int64_t mine = std::max<int64_t>(0, lastSendMs_ + idle_.count() - NowMs());
  const int64_t inner = inner_->MsUntilDue();
  return inner < 0 ? mine : std::min(mine, inner);
}

std::chrono::milliseconds DtlsKeepaliveInterval(int dpdSeconds) {
  return std::chrono::seconds(dpdSeconds > 0 ? dpdSeconds : 30);
}
