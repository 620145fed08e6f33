#include "host/ssl/packet_worker.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "host/debug_log.h"
#include "host/ssl/dtls/dtls_transport.h"
#include "platform/net/socket.h"

namespace {

constexpr int kPacketsPerPass = 32;
constexpr int64_t kHeartbeatMs = 5000;
constexpr int64_t kStallMs = 45000;
constexpr uint64_t kStallTxBytes = 8192;
// A source that cannot be waited on (a double without a descriptor) is looked at this often.
constexpr int kUnwaitableMs = 1;

// Only IPv4 is routed into the tunnel; anything else the gateway sends (IPv6 link-local
// chatter among it) would only reach the system's IPv6 stack through the adapter.
bool IsIpv4(const uint8_t* p, size_t len) { return len >= 20 && (p[0] >> 4) == 4; }

// What one pass hands the adapter goes to the device together (one TCP flow's frames as one
// offloaded packet).
class SendBatch {
 public:
  SendBatch(platform::tun::Driver* tun, platform::tun::Session* session)
      : tun_(tun), session_(session) {
    if (session_) tun_->BeginSendBatch(session_);
  }
  ~SendBatch() {
    if (session_) tun_->EndSendBatch(session_);
  }
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

 private:
  platform::tun::Driver* tun_;
  platform::tun::Session* session_;
};

}  // namespace

PacketWorker::PacketWorker(Tunnel& tunnel, Deps deps) : tunnel_(tunnel), deps_(deps) {
  packet_.reserve(65536);
  last_tls_send_ = last_beat_ = Now();
}

void PacketWorker::Run(std::string leftover) {
  DebugLog("WorkerLoop enter leftover=" + std::to_string(leftover.size()));
  if (deps_.tls_fd >= 0) {
    platform::net::SetBlocking(deps_.tls_fd, true);
    platform::net::SetIoTimeouts(deps_.tls_fd, 200);
  }
  // Frames that came in with the CONNECT answer are handled before anything new is read: the
  // gateway may send nothing more until they are answered.
  inbuf_ = std::move(leftover);
  ConsumeCstpFrames(inbuf_, [this](const CstpFrameView& f) { OnFrame(f, From::kTls, nullptr); });

  while (tunnel_.Running()) {
    moved_ = false;
    if (!PumpOut() || !tunnel_.Running()) break;
    if (!ReadIn()) break;
    KeepAlive();
    WatchStall();
    WaitIdle();
  }
  DebugLog("WorkerLoop exit");
}

bool PacketWorker::SendOverDtls(const uint8_t* data, size_t len) {
  std::shared_ptr<DtlsTransport> dtls = tunnel_.ActiveDtls();
  if (!dtls) return false;
  std::vector<uint8_t> record(len + 1);
  record[0] = kCstpData;
  std::copy(data, data + len, record.begin() + 1);
  if (dtls->Write(record.data(), record.size()) > 0) return true;
  DebugLog("DTLS write failed; falling back to TCP");
  tunnel_.LeaveDtls();
  return false;
}

TlsIo PacketWorker::SendPacket(const uint8_t* data, size_t len, std::string* err) {
  if (!data || len == 0) return TlsIo::kNotReady;
  if (SendOverDtls(data, len)) return TlsIo::kDone;
  const std::string frame = BuildCstpFrame(kCstpData, data, len);
  const TlsIo io = tunnel_.TlsWrite(frame.data(), frame.size(), err);
  if (io == TlsIo::kDone) last_tls_send_ = Now();
  return io;
}

bool PacketWorker::PumpOut() {
  if (!deps_.session) return true;
  for (int i = 0; i < kPacketsPerPass; ++i) {
    uint32_t size = 0;
    const uint8_t* p = deps_.tun->ReceivePacket(deps_.session, &size);
    if (!p) break;
    packet_.assign(p, p + size);
    deps_.tun->ReleaseReceivePacket(deps_.session, p);
    moved_ = true;
    // One frame per TLS write: the gateway takes each TLS record as one frame.
    std::string err;
    const TlsIo io = SendPacket(packet_.data(), packet_.size(), &err);
    if (io == TlsIo::kDone) {
      *deps_.tx_bytes += packet_.size();
    } else if (io == TlsIo::kLost) {
      // A loss first seen by a write ends the session exactly like one seen by a read.
      TlsLost(err);
      return false;
    }
  }
  return true;
}

bool PacketWorker::ReadIn() {
  SendBatch batch(deps_.tun, deps_.session);
  ReadDtls();
  const bool readable = (deps_.tls_fd >= 0 && platform::net::WaitReadable(deps_.tls_fd, 0)) ||
                        tunnel_.TlsBuffered();
  if (!readable) return true;
  std::string chunk, err;
  switch (tunnel_.TlsReadSome(&chunk, &err)) {
    case TlsIo::kDone:
      moved_ = true;
      inbuf_ += chunk;
      ConsumeCstpFrames(inbuf_,
                        [this](const CstpFrameView& f) { OnFrame(f, From::kTls, nullptr); });
      return true;
    case TlsIo::kLost:
      TlsLost(err);
      return false;
    case TlsIo::kWouldBlock:
    case TlsIo::kNotReady:
      return true;
  }
  return true;
}

void PacketWorker::ReadDtls() {
  if (!deps_.session) return;
  std::shared_ptr<DtlsTransport> dtls = tunnel_.ActiveDtls();
  if (!dtls) return;
  if (dtls_buffer_.empty()) dtls_buffer_.assign(65536, 0);
  uint8_t* buf = dtls_buffer_.data();
  for (int i = 0; i < kPacketsPerPass; ++i) {
    const int32_t n = dtls->Read(buf, dtls_buffer_.size());
    if (n == 0) return;
    if (n < 0) {
      DebugLog("DTLS read error; falling back to TCP");
      tunnel_.LeaveDtls();
      return;
    }
    moved_ = true;
    // Each record is one CSTP type byte and its payload: the same frame as on TLS.
    OnFrame(CstpFrameView{buf[0], buf + 1, static_cast<size_t>(n) - 1}, From::kDtls, dtls.get());
  }
}

// One frame from the gateway: a packet for the adapter, a DPD echo or the session's end.
void PacketWorker::OnFrame(const CstpFrameView& f, From from, DtlsTransport* dtls) {
  CstpReaction r = ReactToCstpFrame(f);
  switch (r.action) {
    case CstpAction::kDeliver:
      Deliver(f.payload, f.len);
      break;
    case CstpAction::kReply:
      if (from == From::kDtls) {
        const std::string record = CstpFrameAsRecord(r.reply);
        dtls->Write(reinterpret_cast<const uint8_t*>(record.data()), record.size());
      } else {
        std::string ignored;
        tunnel_.TlsWrite(r.reply.data(), r.reply.size(), &ignored);
      }
      break;
    case CstpAction::kDisconnect:
      DebugLog(from == From::kDtls ? "DrainDtls got DTLS type 0x05 (SESSION_PREEMPTED)"
                                   : "WorkerLoop got STF disconnect (SESSION_PREEMPTED)");
      tunnel_.EndSession("SESSION_PREEMPTED");
      break;
    case CstpAction::kIgnore:
      break;
  }
}

void PacketWorker::Deliver(const uint8_t* packet, size_t len) {
  if (!deps_.session || !IsIpv4(packet, len)) return;
  uint8_t* slot = deps_.tun->AllocateSendPacket(deps_.session, static_cast<uint32_t>(len));
  if (!slot) return;
  std::copy(packet, packet + len, slot);
  deps_.tun->SendPacket(deps_.session, slot);
  *deps_.rx_bytes += len;
}

// The TLS connection is gone: the gateway ended the session unless we are leaving anyway.
void PacketWorker::TlsLost(const std::string& why) {
  if (tunnel_.Cancelling()) {
    DebugLog("WorkerLoop fatal: " + why);
    tunnel_.EndSession(why);
  } else {
    DebugLog("TLS control closed after up \xE2\x86\x92 SESSION_PREEMPTED err=" + why);
    tunnel_.EndSession("SESSION_PREEMPTED");
  }
}

// ocserv ends a session whose client sent nothing on TLS for a few DPD periods, also while the
// data runs on DTLS; a DPD request after a quiet period keeps the control channel.
void PacketWorker::KeepAlive() {
  if (deps_.cstp_dpd_seconds <= 0) return;
  if (Now() - last_tls_send_ < int64_t(deps_.cstp_dpd_seconds) * 1000) return;
  const std::string probe = BuildCstpFrame(kCstpDpdRequest, nullptr, 0);
  std::string ignored;
  tunnel_.TlsWrite(probe.data(), probe.size(), &ignored);
  last_tls_send_ = Now();
}

// Heartbeat and the DTLS receive-stall watch, at most every 5 s of a pass: only UDP lost while
// TLS still works moves the data plane back to TLS for good instead of ending the session.
void PacketWorker::WatchStall() {
  ++passes_;
  if (Now() - last_beat_ < kHeartbeatMs) return;
  last_beat_ = Now();
  const uint64_t rx = *deps_.rx_bytes, tx = *deps_.tx_bytes;
  DebugLog("WorkerLoop heartbeat iters=" + std::to_string(passes_) + " rx=" + std::to_string(rx) +
           " tx=" + std::to_string(tx) + " inbuf=" + std::to_string(inbuf_.size()));
  if (tunnel_.ActiveDtls() && tunnel_.Running()) {
    if (rx != 0) rx_seen_ = true;
    const bool stalled = rx_seen_ && rx == last_rx_ && tx > last_tx_ + kStallTxBytes;
    if (!stalled) {
      stall_start_ = 0;
    } else if (stall_start_ == 0) {
      stall_start_ = Now();
    } else if (Now() - stall_start_ >= kStallMs) {
      DebugLog("DTLS rx freeze watchdog \xE2\x86\x92 falling back to TCP (rx stalled ~45s, tx grew)");
      tunnel_.LeaveDtls();
      stall_start_ = 0;
    }
  } else {
    stall_start_ = 0;
    rx_seen_ = false;
  }
  last_rx_ = rx;
  last_tx_ = tx;
}

// Nothing moved: sleep until the gateway, the adapter or the tunnel has something, or the next
// keep-alive is due. While packets flow the loop goes straight on.
void PacketWorker::WaitIdle() {
  if (moved_ || tunnel_.TlsBuffered()) return;
  int timeout = -1;
  auto until = [&timeout](int64_t ms) {
    const int t = static_cast<int>(std::clamp<int64_t>(ms, 0, 1 << 30));
    timeout = timeout < 0 ? t : std::min(timeout, t);
  };
  pollfd fds[4];
  nfds_t n = 0;
  auto watch = [&](int fd) {
    if (fd < 0) {
      until(kUnwaitableMs);
      return;
    }
    fds[n++] = pollfd{fd, POLLIN, 0};
  };
  if (deps_.tls_fd >= 0) fds[n++] = pollfd{deps_.tls_fd, POLLIN, 0};
  const nfds_t wake = n;
  if (deps_.wake_fd >= 0) fds[n++] = pollfd{deps_.wake_fd, POLLIN, 0};
  if (deps_.session) watch(deps_.tun->GetReadWaitEvent(deps_.session));
  if (std::shared_ptr<DtlsTransport> dtls = tunnel_.ActiveDtls()) {
    watch(dtls->WaitFd());
    if (const int64_t due = dtls->MsUntilDue(); due >= 0) until(due);
  }
  if (deps_.cstp_dpd_seconds > 0) {
    until(last_tls_send_ + int64_t(deps_.cstp_dpd_seconds) * 1000 - Now());
  }
  if (n == 0 && timeout < 0) timeout = kUnwaitableMs;
  if (::poll(fds, n, timeout) < 0) {
    ::usleep(1000);
    return;
  }
  if (deps_.wake_fd >= 0 && (fds[wake].revents & POLLIN)) {
    uint64_t count;
    (void)!::read(deps_.wake_fd, &count, sizeof count);
  }
}
