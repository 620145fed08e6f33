// The tunnel's side of the packet worker: the thread, its exception handler, what the worker
// asks of the tunnel, and the disconnect it leaves behind when the session ended.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "host/debug_log.h"
#include "host/ssl/dtls/dtls_transport.h"
#include "host/ssl/packet_worker.h"
#include "host/ssl/ssl_tunnel.h"

namespace {

constexpr uint32_t kCppExceptionCode = 0xE06D7363;

}  // namespace

void SslTunnel::WorkerThreadMain() {
  std::string leftover;
  {
    std::lock_guard<std::mutex> tls(tls_mutex_);
    leftover.swap(recv_clear_);
    recv_clear_.clear();
    // The worker reads only what has arrived and never waits on the socket but in its poll.
    if (tls_io_) tls_io_->SetNonBlocking(true);
  }
  PacketWorker::Deps deps;
  deps.tun = deps_.tun.get();
  deps.session = session_;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    deps.tls_fd = sock_;
  }
  deps.wake_fd = worker_wake_fd_;
  deps.cstp_dpd_seconds = cstp_dpd_;
  deps.rx_bytes = &rx_bytes_;
  deps.tx_bytes = &tx_bytes_;
  deps.clock = deps_.clock;
  try {
    PacketWorker(*this, deps).Run(std::move(leftover));
  } catch (const std::exception& e) {
    DebugLog(std::string("WorkerLoop exception: ") + e.what());
    OnWorkerException(kCppExceptionCode);
  } catch (...) {
    DebugLog("WorkerLoop unknown exception escaped");
    OnWorkerException(kCppExceptionCode);
  }
  std::string reason;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (last_error_ == "SESSION_PREEMPTED") {
      reason = last_error_;
      status_ = TunnelStatus::kDisconnected;
    }
  }
  if (!reason.empty()) {
    DebugLog("WorkerLoop scheduling Disconnect after " + reason);
    ScheduleDisconnect();
  }
}

// Processor faults cannot be caught safely here; a C++ exception at the thread's top ends the
// session with the text the exception code gives.
void SslTunnel::OnWorkerException(uint32_t code) {
  char text[64];
  std::snprintf(text, sizeof text, "WorkerLoop SEH 0x%08lX", static_cast<unsigned long>(code));
  DebugLog(text);
  EndSession(text);
}

void SslTunnel::WakeWorker() {
  if (worker_wake_fd_ < 0) return;
  const uint64_t one = 1;
  (void)!::write(worker_wake_fd_, &one, sizeof one);
}

void SslTunnel::StopWorker() {
  running_ = false;
  WakeWorker();
  if (worker_thread_.joinable() && worker_thread_.get_id() != std::this_thread::get_id())
    worker_thread_.join();
}

bool SslTunnel::Running() { return running_; }

bool SslTunnel::Cancelling() { return cancel_requested_; }

bool SslTunnel::TlsBuffered() {
  std::lock_guard<std::mutex> tls(tls_mutex_);
  return !recv_clear_.empty();
}

std::shared_ptr<DtlsTransport> SslTunnel::ActiveDtls() {
  if (!dtls_active_) return nullptr;
  std::shared_ptr<DtlsTransport> dtls;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    dtls = dtls_;
  }
  return dtls && dtls->IsConnected() ? dtls : nullptr;
}

void SslTunnel::LeaveDtls() {
  dtls_active_ = false;
  transport_ = 1;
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
