#include "host/ssl/packet_worker.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "host/debug_log.h"
#include "host/ssl/dtls/dtls_transport.h"

namespace {

// Packets one pass takes from the adapter and records it takes from DTLS.
constexpr int kPacketsPerPass = 64;
// While this much waits for room in the socket, the adapter is not read: what the gateway
// cannot take stays in the system's queue, not in ours.
constexpr size_t kMaxUnsent = 512 * 1024;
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

bool Ready(const pollfd& p) { return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SleepUs(int64_t us) {
  const timespec t{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  ::clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr);
}

}  // namespace

PacketWorker::PacketWorker(Tunnel& tunnel, Deps deps) : tunnel_(tunnel), deps_(deps) {
  tls_ready_ = deps_.tls_fd >= 0;
  pass_.reserve(kPacketsPerPass * 2048);
  pass_ends_.reserve(kPacketsPerPass);
  last_tls_send_ = last_beat_ = Now();
}

void PacketWorker::Run(std::string leftover) {
  DebugLog("WorkerLoop enter leftover=" + std::to_string(leftover.size()));
  // Frames that came in with the CONNECT answer are handled before anything new is read: the
  // gateway may send nothing more until they are answered.
  inbuf_ = std::move(leftover);
  ConsumeCstpFrames(inbuf_, [this](const CstpFrameView& f) { OnFrame(f, From::kTls, nullptr); });

  while (tunnel_.Running()) {
    moved_ = false;
    if (!ReadIn() || !tunnel_.Running()) break;
    if (!PumpOut() || !tunnel_.Running()) break;
    KeepAlive();
    if (!Flush()) break;
    WatchStall();
    WaitIdle();
  }
  DebugLog("WorkerLoop exit");
}

TlsIo PacketWorker::QueueFrame(uint8_t type, const uint8_t* payload, size_t len,
                               std::string* err) {
  BuildCstpFrameInto(&frame_, type, payload, len);
  return tunnel_.TlsQueue(frame_.data(), frame_.size(), err);
}

size_t PacketWorker::SendPassOverDtls(DtlsTransport& dtls, size_t count) {
  size_t queued = 0;
  for (; queued < count; ++queued) {
    if (dtls.Queue(kCstpData, PassPacket(queued), PassLen(queued)) <= 0) break;
  }
  const size_t unsent = std::min(dtls.Flush(), queued);
  const size_t went = queued - unsent;
  if (went < count) {
    DebugLog("DTLS write failed; falling back to TCP");
    tunnel_.LeaveDtls();
  }
  return went;
}

TlsIo PacketWorker::SendPacket(const uint8_t* data, size_t len, std::string* err) {
  if (!data || len == 0) return TlsIo::kNotReady;
  pass_.assign(kCstpHeaderLen, 0);
  pass_.insert(pass_.end(), data, data + len);
  pass_ends_.assign(1, pass_.size());
  if (std::shared_ptr<DtlsTransport> dtls = tunnel_.ActiveDtls()) {
    if (SendPassOverDtls(*dtls, 1) == 1) return TlsIo::kDone;
  }
  BuildCstpFrameInto(&frame_, kCstpData, data, len);
  const TlsIo io = tunnel_.TlsWrite(frame_.data(), frame_.size(), err);
  if (io == TlsIo::kDone) last_tls_send_ = Now();
  return io;
}

bool PacketWorker::PumpOut() {
  if (!deps_.session || !tun_ready_) return true;
  if (tunnel_.TlsUnsent() > kMaxUnsent) return true;
  pass_.clear();
  pass_ends_.clear();
  for (int i = 0; i < kPacketsPerPass; ++i) {
    uint32_t size = 0;
    const uint8_t* p = deps_.tun->ReceivePacket(deps_.session, &size);
    if (!p) {
      tun_ready_ = false;  // empty until it polls readable again
      break;
    }
    // Room for the frame's header in front, so a packet that goes over TLS is framed in place.
    pass_.resize(pass_.size() + kCstpHeaderLen);
    pass_.insert(pass_.end(), p, p + size);
    pass_ends_.push_back(pass_.size());
    deps_.tun->ReleaseReceivePacket(deps_.session, p);
  }
  const size_t count = pass_ends_.size();
  if (count == 0) return true;
  moved_ = true;
  size_t i = 0;
  uint64_t sent = 0;
  if (std::shared_ptr<DtlsTransport> dtls = tunnel_.ActiveDtls()) {
    i = SendPassOverDtls(*dtls, count);
    for (size_t j = 0; j < i; ++j) sent += PassLen(j);
  }
  // One frame per TLS record: the gateway takes each record as one frame. They leave
  // together when the pass flushes.
  bool tls_sent = false;
  for (; i < count; ++i) {
    uint8_t* frame = PassPacket(i) - kCstpHeaderLen;
    WriteCstpHeader(frame, kCstpData, PassLen(i));
    std::string err;
    const TlsIo io = tunnel_.TlsQueue(frame, kCstpHeaderLen + PassLen(i), &err);
    if (io == TlsIo::kDone) {
      sent += PassLen(i);
      tls_sent = true;
    } else if (io == TlsIo::kLost) {
      *deps_.tx_bytes += sent;
      // A loss first seen by a write ends the session exactly like one seen by a read.
      TlsLost(err);
      return false;
    }
  }
  if (tls_sent) last_tls_send_ = Now();
  *deps_.tx_bytes += sent;
  return true;
}

bool PacketWorker::ReadIn() {
  SendBatch batch(deps_.tun, deps_.session);
  std::shared_ptr<DtlsTransport> dtls = tunnel_.ActiveDtls();
  if (dtls && (dtls_ready_ || dtls->Buffered() || dtls->MsUntilDue() == 0)) ReadDtls();
  if (!tls_ready_ && !tunnel_.TlsBuffered()) return true;
  tls_ready_ = false;
  std::string err;
  switch (tunnel_.TlsReadSome(&chunk_, &err)) {
    case TlsIo::kDone:
      moved_ = true;
      // Most reads end on a frame's end: the chunk becomes the buffer without a copy.
      if (inbuf_.empty()) {
        inbuf_.swap(chunk_);
      } else {
        inbuf_ += chunk_;
      }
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
  dtls_ready_ = false;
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
    if (dtls->Drained()) return;  // another Read would only come back empty
  }
  dtls_ready_ = true;  // a full batch: more may be waiting
}

// One frame from the gateway: a packet for the adapter, a DPD echo or the session's end.
void PacketWorker::OnFrame(const CstpFrameView& f, From from, DtlsTransport* dtls) {
  CstpReaction r = ReactToCstpFrame(f);
  switch (r.action) {
    case CstpAction::kDeliver:
      Deliver(f.payload, f.len);
      break;
    case CstpAction::kReply:
      // It leaves with the pass's flush.
      if (from == From::kDtls) {
        const std::string record = CstpFrameAsRecord(r.reply);
        dtls->Queue(static_cast<uint8_t>(record[0]),
                    reinterpret_cast<const uint8_t*>(record.data()) + 1, record.size() - 1);
      } else {
        std::string ignored;
        tunnel_.TlsQueue(r.reply.data(), r.reply.size(), &ignored);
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
  std::string ignored;
  QueueFrame(kCstpDpdRequest, nullptr, 0, &ignored);
  last_tls_send_ = Now();
}

// What the pass queued leaves now: DTLS records in one batch, TLS records in one write. What
// the TLS socket does not take waits for it, in order, ahead of anything queued later.
bool PacketWorker::Flush() {
  if (std::shared_ptr<DtlsTransport> dtls = tunnel_.ActiveDtls()) dtls->Flush();
  std::string err;
  if (tunnel_.TlsFlush(&err) == TlsIo::kLost) {
    TlsLost(err);
    return false;
  }
  return true;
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

// The pass's one poll. With work that polling cannot see (cleartext or records already read,
// not yet handed out, or what a full pass left on the adapter) it only looks; otherwise it
// sleeps until the gateway, the adapter or the tunnel has something, the socket takes what
// waits, or the next keep-alive is due. While packets flow a descriptor is ready and the poll
// returns at once.
void PacketWorker::WaitIdle() {
  std::shared_ptr<DtlsTransport> dtls = tunnel_.ActiveDtls();
  const size_t unsent = tunnel_.TlsUnsent();
  // The adapter waits while the socket has no room for what is queued.
  const bool tunWanted = deps_.session && unsent <= kMaxUnsent;
  // A full pass may have left packets behind, among them frames the driver cut from one
  // offloaded read, which polling the device cannot see.
  const bool tunLeft = tunWanted && tun_ready_;
  const bool unseen = tunnel_.TlsBuffered() || (dtls && dtls->Buffered()) || tunLeft;
  // While a stream runs, what arrives meanwhile waits for the next pass; a full batch of
  // DTLS records may have left more behind and goes at once.
  const bool left = unseen || (dtls && dtls_ready_);
  if (const int64_t wait = pacer_.WaitUs(NowUs(), moved_, left); wait > 0) SleepUs(wait);
  int timeout = unseen ? 0 : -1;
  auto until = [&timeout](int64_t ms) {
    const int t = static_cast<int>(std::clamp<int64_t>(ms, 0, 1 << 30));
    timeout = timeout < 0 ? t : std::min(timeout, t);
  };
  pollfd fds[4];
  nfds_t n = 0;
  int tls = -1, wake = -1, tun = -1, udp = -1;
  auto watch = [&](int fd, short events, int* slot) {
    if (fd < 0) {
      until(kUnwaitableMs);
      return;
    }
    *slot = static_cast<int>(n);
    fds[n++] = pollfd{fd, events, 0};
  };
  if (deps_.tls_fd >= 0) watch(deps_.tls_fd, unsent ? POLLIN | POLLOUT : POLLIN, &tls);
  if (deps_.wake_fd >= 0) watch(deps_.wake_fd, POLLIN, &wake);
  if (tunWanted) watch(deps_.tun->GetReadWaitEvent(deps_.session), POLLIN, &tun);
  if (dtls) {
    watch(dtls->WaitFd(), POLLIN, &udp);
    if (const int64_t due = dtls->MsUntilDue(); due >= 0) until(due);
  }
  if (deps_.cstp_dpd_seconds > 0) {
    until(last_tls_send_ + int64_t(deps_.cstp_dpd_seconds) * 1000 - Now());
  }
  if (n == 0 && timeout < 0) timeout = kUnwaitableMs;
  const int polled = ::poll(fds, n, timeout);
  pacer_.Began(NowUs());
  if (polled < 0) {
    ::usleep(1000);
    tls_ready_ = tun_ready_ = dtls_ready_ = true;
    return;
  }
  tls_ready_ = tls >= 0 && Ready(fds[tls]);
  tun_ready_ = tunWanted && (tun < 0 || tunLeft || Ready(fds[tun]));
  dtls_ready_ = udp < 0 || Ready(fds[udp]);
  if (wake >= 0 && (fds[wake].revents & POLLIN)) {
    uint64_t count;
    (void)!::read(deps_.wake_fd, &count, sizeof count);
  }
}
