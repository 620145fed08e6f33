// The packet worker: moves IP packets between the adapter and the gateway (CSTP over TLS, or
// DTLS once installed), answers DPD, and notices the end of the session.
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <vector>

#include "host/ssl/cstp/cstp_frames.h"
#include "host/debug_log.h"
#include "host/ssl/dtls/dtls_transport.h"
#include "host/ssl/ssl_tunnel.h"
#include "platform/net/socket.h"

namespace {

constexpr int kPacketsPerPass = 32;
constexpr uint64_t kHeartbeatEvery = 5000;
constexpr uint64_t kHeartbeatMinMs = 5000;
constexpr uint64_t kStallMs = 45000;
constexpr uint64_t kStallTxBytes = 8192;
constexpr uint32_t kCppExceptionCode = 0xE06D7363;

uint64_t TickMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool Contains(const std::string& s, const char* k) { return s.find(k) != std::string::npos; }

// Per worker thread, as the heartbeat and watchdog need them.
struct WorkerCounters {
  uint64_t iterations = 0;
  uint64_t nextBeat = kHeartbeatEvery;
  uint64_t lastBeatMs = 0;
  uint64_t lastRx = 0;
  uint64_t lastTx = 0;
  uint64_t stallStart = 0;
  uint64_t lastTlsSend = 0;
  bool rxSeen = false;
};
thread_local WorkerCounters t_counters;
thread_local std::vector<uint8_t> t_dtlsBuffer;

// Only IPv4 is routed into the tunnel; anything else the gateway sends (IPv6 link-local
// chatter among it) would only reach the system's IPv6 stack through the adapter.
bool IsIpv4(const uint8_t* p, size_t len) { return len >= 20 && (p[0] >> 4) == 4; }

}  // namespace

void SslTunnel::WorkerThreadMain() {
  t_counters = WorkerCounters{};
  t_counters.lastBeatMs = TickMs();
  WorkerLoopGuarded();
}

void SslTunnel::WorkerLoopGuarded() {
  try {
    WorkerLoop();
  } catch (const std::exception& e) {
    DebugLog(std::string("WorkerLoop exception: ") + e.what());
    OnWorkerSeh(kCppExceptionCode);
  } catch (...) {
    DebugLog("WorkerLoop unknown exception escaped");
    OnWorkerSeh(kCppExceptionCode);
  }
}

void SslTunnel::WorkerFatal(const std::string& msg) {
  DebugLog("WorkerLoop fatal: " + msg);
  EndSession(msg);
}

void SslTunnel::OnWorkerSeh(uint32_t code) {
  char text[64];
  std::snprintf(text, sizeof text, "WorkerLoop SEH 0x%08lX", static_cast<unsigned long>(code));
  DebugLog(text);
  EndSession(text);
}

void SslTunnel::StopWorker() {
  running_ = false;
  if (worker_thread_.joinable() && worker_thread_.get_id() != std::this_thread::get_id())
    worker_thread_.join();
}

bool SslTunnel::SendPacket(const uint8_t* data, size_t len, std::string* err) {
  if (!data || len == 0) return false;
  if (dtls_active_) {
    std::shared_ptr<DtlsTransport> dtls;
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      dtls = dtls_;
    }
    if (dtls && dtls->IsConnected()) {
      std::vector<uint8_t> record(len + 1);
      record[0] = kCstpData;
      std::copy(data, data + len, record.begin() + 1);
      if (dtls->Write(record.data(), record.size()) > 0) return true;
      DebugLog("DTLS write failed; falling back to TCP");
      dtls_active_ = false;
      transport_ = 1;
    }
  }
  std::string frame = BuildCstpFrame(kCstpData, data, len);
  if (!TlsWrite(frame.data(), frame.size(), err)) return false;
  t_counters.lastTlsSend = TickMs();
  return true;
}

void SslTunnel::DrainDtls() {
  if (!dtls_active_ || !session_) return;
  std::shared_ptr<DtlsTransport> dtls;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    dtls = dtls_;
  }
  if (!dtls || !dtls->IsConnected()) return;
  if (t_dtlsBuffer.empty()) t_dtlsBuffer.assign(65536, 0);
  uint8_t* buf = t_dtlsBuffer.data();
  for (int i = 0; i < kPacketsPerPass; ++i) {
    int32_t n = dtls->Read(buf, t_dtlsBuffer.size());
    if (n == 0) return;
    if (n < 0) {
      DebugLog("DTLS read error; falling back to TCP");
      dtls_active_ = false;
      transport_ = 1;
      return;
    }
    uint8_t type = buf[0];
    if (type == kCstpData && n >= 2) {
      size_t len = static_cast<size_t>(n) - 1;
      if (!IsIpv4(buf + 1, len)) continue;
      uint8_t* slot = platform_.tun->AllocateSendPacket(session_, static_cast<uint32_t>(len));
      if (!slot) continue;
      std::copy(buf + 1, buf + 1 + len, slot);
      platform_.tun->SendPacket(session_, slot);
      rx_bytes_ += len;
    } else if (type == kCstpDpdRequest) {
      std::vector<uint8_t> answer(buf, buf + n);
      answer[0] = kCstpDpdResponse;
      dtls->Write(answer.data(), answer.size());
    } else if (type == kCstpDisconnect) {
      DebugLog("DrainDtls got DTLS type 0x05 (SESSION_PREEMPTED)");
      EndSession("SESSION_PREEMPTED");
    }
  }
}

void SslTunnel::WorkerLoop() {
  std::string inbuf;
  {
    std::lock_guard<std::mutex> tls(tls_mutex_);
    inbuf.swap(recv_clear_);
    recv_clear_.clear();
  }
  DebugLog("WorkerLoop enter leftover=" + std::to_string(inbuf.size()));
  int sock;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    sock = sock_;
  }
  if (sock >= 0) {
    platform::net::SetBlocking(sock, true);
    platform::net::SetIoTimeouts(sock, 200);
  }
  std::vector<uint8_t> packet;
  packet.reserve(65536);
  WorkerCounters& w = t_counters;
  w.lastTlsSend = TickMs();

  // One frame from the gateway: a packet for the adapter, a DPD echo or the session's end.
  auto onFrame = [&](const CstpFrameView& f) {
    CstpReaction r = ReactToCstpFrame(f);
    if (r.action == CstpAction::kDeliver) {
      if (!session_ || !IsIpv4(f.payload, f.len)) return;
      uint8_t* slot = platform_.tun->AllocateSendPacket(session_, static_cast<uint32_t>(f.len));
      if (!slot) return;
      std::copy(f.payload, f.payload + f.len, slot);
      platform_.tun->SendPacket(session_, slot);
      rx_bytes_ += f.len;
    } else if (r.action == CstpAction::kReply) {
      std::string ignored;
      TlsWrite(r.reply.data(), r.reply.size(), &ignored);
    } else if (r.action == CstpAction::kDisconnect) {
      DebugLog("WorkerLoop got STF disconnect (SESSION_PREEMPTED)");
      EndSession("SESSION_PREEMPTED");
    }
  };
  // Frames that came in with the CONNECT answer are handled before anything new is read: the
  // gateway may send nothing more until they are answered.
  ConsumeCstpFrames(inbuf, onFrame);

  // The TLS connection is gone: the gateway ended the session unless we are leaving anyway.
  auto tlsLost = [&](const std::string& why) {
    if (cancel_requested_) {
      WorkerFatal(why);
    } else {
      DebugLog("TLS control closed after up \xE2\x86\x92 SESSION_PREEMPTED err=" + why);
      EndSession("SESSION_PREEMPTED");
    }
  };

  while (running_) {
    DrainDtls();

    // Outbound: adapter to gateway.
    bool lost = false;
    bool moved = false;
    if (session_) {
      for (int i = 0; i < kPacketsPerPass; ++i) {
        uint32_t size = 0;
        const uint8_t* p = platform_.tun->ReceivePacket(session_, &size);
        if (!p) break;
        packet.assign(p, p + size);
        platform_.tun->ReleaseReceivePacket(session_, p);
        std::string err;
        moved = true;
        if (SendPacket(packet.data(), packet.size(), &err)) {
          tx_bytes_ += packet.size();
          continue;
        }
        if (err.empty() || Contains(err, "WOULDBLOCK") || Contains(err, "TIMEDOUT") ||
            Contains(err, "wouldblock"))
          continue;
        if (Contains(err, "closed") || Contains(err, "SSL_write") || Contains(err, "send failed")) {
          // A loss first seen by a write ends the session exactly like one seen by a read.
          tlsLost(err);
          lost = true;
          break;
        }
      }
    }
    if (lost || !running_) break;

    // Inbound CSTP.
    bool readable = sock >= 0 && platform::net::WaitReadable(sock, 0);
    if (!readable) {
      std::lock_guard<std::mutex> tls(tls_mutex_);
      readable = !recv_clear_.empty();
    }
    if (readable) {
      std::string chunk, err;
      if (TlsReadSome(&chunk, &err)) {
        moved = true;
        inbuf += chunk;
        ConsumeCstpFrames(inbuf, onFrame);
      } else if (!(err.empty() || Contains(err, "WOULDBLOCK") || Contains(err, "TIMEDOUT")) &&
                 (Contains(err, "closed") || Contains(err, "SSL_read") ||
                  Contains(err, "context expired") || Contains(err, "recv failed"))) {
        tlsLost(err);
        break;
      }
    }

    // ocserv ends a session whose client sent nothing on TLS for a few DPD periods, also while
    // the data runs on DTLS; a DPD request after a quiet period keeps the control channel.
    if (cstp_dpd_ > 0 && TickMs() - w.lastTlsSend >= static_cast<uint64_t>(cstp_dpd_) * 1000) {
      std::string probe = BuildCstpFrame(kCstpDpdRequest, nullptr, 0), ignored;
      TlsWrite(probe.data(), probe.size(), &ignored);
      w.lastTlsSend = TickMs();
    }

    // Heartbeat and the DTLS receive-stall watchdog.
    // Every 5000 passes, and no more often than every 5 s: idle passes take a millisecond
    // each, busy ones far less, and the stall watchdog measures from beat to beat.
    if (++w.iterations >= w.nextBeat && TickMs() - w.lastBeatMs >= kHeartbeatMinMs) {
      w.nextBeat = w.iterations + kHeartbeatEvery;
      w.lastBeatMs = TickMs();
      uint64_t rx = rx_bytes_, tx = tx_bytes_;
      DebugLog("WorkerLoop heartbeat iters=" + std::to_string(w.iterations) +
               " rx=" + std::to_string(rx) + " tx=" + std::to_string(tx) +
               " inbuf=" + std::to_string(inbuf.size()));
      if (dtls_active_ && running_) {
        if (rx != 0) w.rxSeen = true;
        bool stalled = w.rxSeen && rx == w.lastRx && tx > w.lastTx + kStallTxBytes;
        if (!stalled) {
          w.stallStart = 0;
        } else if (w.stallStart == 0) {
          w.stallStart = TickMs();
        } else if (TickMs() - w.stallStart >= kStallMs) {
          // Only UDP is lost while TLS still works: move the data plane back to TLS for good
          // instead of ending a session that can go on.
          DebugLog("DTLS rx freeze watchdog \xE2\x86\x92 falling back to TCP (rx stalled ~45s, tx grew)");
          dtls_active_ = false;
          transport_ = 1;
          w.stallStart = 0;
        }
      } else {
        w.stallStart = 0;
        w.rxSeen = false;
      }
      w.lastRx = rx;
      w.lastTx = tx;
    }
    // Idle: wait up to 1 ms for the gateway or the adapter. While packets flow the loop goes
    // straight on, so the pause does not cap throughput at a batch per millisecond.
    if (!moved) {
      pollfd fds[2] = {{sock, POLLIN, 0},
                       {session_ ? platform_.tun->GetReadWaitEvent(session_) : -1, POLLIN, 0}};
      if (::poll(fds, 2, 1) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  DebugLog("WorkerLoop exit");
  std::string reason;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (last_error_ == "SESSION_PREEMPTED" || last_error_ == "DTLS_RX_STALL") {
      reason = last_error_;
      status_ = "disconnected";
    }
  }
  if (!reason.empty()) {
    DebugLog("WorkerLoop scheduling Disconnect after " + reason);
    ScheduleDisconnect();
  }
}

void SslTunnel::ScheduleDisconnect() {
  // The connect that started this worker, not whichever connect is running now.
  uint64_t gen = worker_gen_;
  {
    std::lock_guard<std::mutex> lock(detached_mutex_);
    ++detached_running_;
  }
  std::thread([this, gen] {
    DisconnectIfCurrent(gen);
    std::lock_guard<std::mutex> lock(detached_mutex_);
    --detached_running_;
    detached_cv_.notify_all();
  }).detach();
}
