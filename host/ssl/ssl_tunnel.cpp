// SslTunnel state, connect sequence, failure path, disconnect and accessors.
#include "host/ssl/ssl_tunnel.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <exception>

#include "host/debug_log.h"
#include "host/log_text.h"
#include "host/ssl/cstp/cstp_frames.h"
#include "host/ssl/dtls/dtls_transport.h"
#include "platform/crypto/wipe.h"

namespace {
void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
}  // namespace

SslTunnel::SslTunnel() : SslTunnel(Deps::Linux()) {}

SslTunnel::SslTunnel(Deps deps)
    : deps_(std::move(deps)),
      route_book_(RouteBook::Deps{deps_.routes.get(), deps_.guard, deps_.gatewayRoute},
                  RouteBook::GatewayPath::kOutsideTunnel),
      worker_wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

SslTunnel::~SslTunnel() {
  Disconnect(nullptr);
  {
    // A disconnect the worker scheduled refers to this object: wait for it.
    std::unique_lock<std::mutex> lock(detached_mutex_);
    detached_cv_.wait(lock, [this] { return detached_running_ == 0; });
  }
  std::lock_guard<std::recursive_mutex> lock(route_mutex_);
  split_dns_relay_.reset();
  if (worker_wake_fd_ >= 0) ::close(worker_wake_fd_);
}

void SslTunnel::SetError(std::string* err, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    last_error_ = text;
  }
  if (err) *err = text;
  DebugLog("SslTunnel error: " + LogText(text));
}

void SslTunnel::SetStatus(TunnelStatus status) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  status_ = status;
}

TunnelStatus SslTunnel::Status() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return status_;
}

std::string SslTunnel::LastError() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return last_error_;
}

Transport SslTunnel::DataTransport() {
  switch (transport_.load()) {
    case 1: return Transport::kTcp;
    case 2: return Transport::kUdp;
    default: return Transport::kNone;
  }
}

bool SslTunnel::Stats(uint64_t* rx, uint64_t* tx) {
  if (rx) *rx = rx_bytes_.load();
  if (tx) *tx = tx_bytes_.load();
  return true;
}

void SslTunnel::EndSession(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    last_error_ = reason;
    status_ = TunnelStatus::kDisconnected;
  }
  running_ = false;
  if (!cancel_requested_) ReportLost(reason);
}

void SslTunnel::RequestCancel() {
  cancel_requested_ = true;
  running_ = false;
  WakeWorker();
  DebugLog("SslTunnel RequestCancel");
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (sock_ >= 0) ::shutdown(sock_, SHUT_RDWR);
}

void SslTunnel::CloseSocket() {
  // Like the TLS connection, the descriptor goes only while no read or write uses it.
  std::lock_guard<std::mutex> tls(tls_mutex_);
  int fd;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    fd = sock_;
    sock_ = -1;
  }
  if (fd >= 0) ::close(fd);
}

bool SslTunnel::Connect(const SslConfig& c, std::string* err) {
  connect_gen_++;
  Disconnect(nullptr);
  cancel_requested_ = false;

  if (c.sessionCookie.empty()) {
    SetError(err, "CSTP_NO_SESSION_COOKIE");
    return false;
  }
  if (c.server.empty()) {
    SetError(err, "missing server");
    return false;
  }

  host_ = c.server;
  port_ = c.port > 0 ? static_cast<uint32_t>(c.port) : 443;
  session_cookie_ = c.sessionCookie;
  {
    std::lock_guard<std::recursive_mutex> lock(route_mutex_);
    split_routing_ = c.splitRouting;
    routes_ = c.routes;
    mtu_ = c.mtu > 0 ? c.mtu : 1399;
    // Routes a failed connect left behind (the host route to the gateway among them) would
    // steer this connect's TCP session; take them away first.
    if (!route_book_.Entries().empty()) RemoveAllRoutes();
  }
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    transport_ = 0;
    last_error_.clear();
  }
  SetStatus(TunnelStatus::kConnecting);
  DebugLog("Connect begin " + LogText(host_) + ":" + std::to_string(port_));

  auto cancelled = [&](const char* point) {
    if (!cancel_requested_) return false;
    SetError(err, "cancelled");
    FailConnect(point, err);
    return true;
  };

  if (cancelled("cancelled-before-tcp")) return false;
  DebugLog("TcpConnect...");
  if (!TcpConnect(host_, static_cast<int>(port_), err)) return FailConnect("TcpConnect", err);

  if (cancelled("cancelled-after-tcp")) return false;
  DebugLog("TlsHandshake...");
  if (!TlsHandshake(host_, err)) return FailConnect("TlsHandshake", err);

  if (cancelled("cancelled-after-tls")) return false;
  DebugLog("SendCstpConnect...");
  if (!SendCstpConnect(err)) return FailConnect("SendCstpConnect", err);

  DebugLog("ReadCstpHeaders...");
  if (!ReadCstpHeaders(err)) return FailConnect("ReadCstpHeaders", err);
  DebugLog("CSTP OK transport=" + std::string(TransportText(DataTransport())));

  if (cancelled("cancelled-after-cstp")) return false;
  EnsureEndpointRoute();

  DebugLog("SetupTun...");
  { std::lock_guard<std::mutex> wait(op_mutex_); }
  if (!SetupTun(err)) return FailConnect("SetupTun", err);

  DebugLog("ApplyOsRoutes...");
  {
    bool includeDefault;
    {
      std::lock_guard<std::recursive_mutex> lock(route_mutex_);
      includeDefault = !split_routing_;
    }
    if (!ApplyOsRoutes(includeDefault, err)) return FailConnect("ApplyOsRoutes", err);
  }

  {
    // A relay that cannot listen is logged there and the connect goes on; its reason must
    // not stand in for a later step's failure.
    std::string dnsWhy;
    ApplyDns(&dnsWhy);
  }
  EnsureEndpointRoute();

  if (cancelled("cancelled-before-worker")) return false;
  running_ = true;
  worker_gen_ = connect_gen_;
  StartDtls();
  try {
    worker_thread_ = std::thread([this] { WorkerThreadMain(); });
  } catch (const std::system_error& e) {
    SetError(err, std::string("worker thread start failed: ") + e.what());
    return FailConnect("WorkerStart", err);
  }

  DebugLog("WorkerLoop started");
  for (int i = 0; i < 10 && running_; ++i) SleepMs(20);
  if (!running_) {
    std::string why = LastError();
    if (why.empty()) why = "Worker exited immediately after start";
    SetError(err, why);
    return FailConnect("WorkerEarlyExit", err);
  }
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (transport_ == 0) transport_ = 1;
    last_error_.clear();
  }
  SetStatus(TunnelStatus::kConnected);
  DebugLog("Connect success (worker healthy)");
  return true;
}

void SslTunnel::StopDataPlane() {
  StopWorker();
  dtls_active_ = false;
  if (dtls_thread_.joinable()) dtls_thread_.join();
  std::lock_guard<std::mutex> lock(state_mutex_);
  if (dtls_) {
    dtls_->Close();
    dtls_.reset();
  }
}

void SslTunnel::ReleaseSystem() {
  // The connection's secrets go with it, however it ends (the master secret is otherwise
  // wiped only once the DTLS choice is made, which a failed connect never reaches).
  platform::crypto::WipeSecret(session_cookie_);
  platform::crypto::WipeSecret(dtls_master_secret_);
  dtls_master_secret_valid_ = false;
  ClearSplitDns();
  {
    std::lock_guard<std::recursive_mutex> lock(route_mutex_);
    // Also after a failed connect: a host route left to a gateway of an earlier network
    // would misroute the next connect.
    RemoveAllRoutes();
    CleanupTun();
  }
  CloseTls();
  CloseSocket();
}

bool SslTunnel::FailConnect(const std::string& step, std::string* err) {
  std::string reason = (err && !err->empty()) ? *err : LastError();
  DebugLog("Connect fail at " + step + (reason.empty() ? "" : " err=" + LogText(reason)));
  cancel_requested_ = true;
  running_ = false;
  {
    // A worker that ended the session during the health check has scheduled a disconnect of
    // its own; the two teardowns must not run over each other.
    std::lock_guard<std::mutex> op(op_mutex_);
    cancel_requested_ = true;
    try {
      StopDataPlane();
      transport_ = 0;
      ReleaseSystem();
    } catch (...) {
      DebugLog("Connect fail cleanup threw (ignored)");
    }
  }
  SetStatus(TunnelStatus::kDisconnected);
  return false;
}

bool SslTunnel::Disconnect(std::string*) {
  std::lock_guard<std::mutex> op(op_mutex_);
  DisconnectLocked();
  return true;
}

void SslTunnel::DisconnectIfCurrent(uint64_t gen) {
  std::lock_guard<std::mutex> op(op_mutex_);
  if (gen != connect_gen_) {
    DebugLog("Disconnect skipped (a newer connect took over)");
    return;
  }
  DisconnectLocked();
}

void SslTunnel::DisconnectLocked() {
  DebugLog("Disconnect begin");
  ClearSplitDns();
  bool idle;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    idle = status_ == TunnelStatus::kDisconnected && !running_ && sock_ < 0 && session_ == nullptr;
  }
  if (idle) {
    // Routes an apply put in while no connection was up (the gateway's host route of the last
    // connection, a default-route snapshot) go too: nothing else would take them away.
    std::lock_guard<std::recursive_mutex> lock(route_mutex_);
    if (route_book_.HoldsAnything()) RemoveAllRoutes();
    DebugLog("Disconnect done (already idle; SplitDns cleared)");
    return;
  }
  cancel_requested_ = true;
  running_ = false;
  StopDataPlane();
  bool tlsUp;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    tlsUp = sock_ >= 0 && ssl_ != nullptr;
  }
  if (tlsUp) {
    const std::string goodbye = BuildCstpFrame(kCstpDisconnect, nullptr, 0);
    // A session end the app must still see ("SESSION_PREEMPTED") is kept when this farewell
    // frame cannot be written.
    std::string keep = LastError();
    std::string scratch;
    if (TlsWrite(goodbye.data(), goodbye.size(), &scratch) != TlsIo::kDone &&
        keep == "SESSION_PREEMPTED") {
      std::lock_guard<std::mutex> lock(state_mutex_);
      last_error_ = keep;
    }
  }
  ReleaseSystem();
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    transport_ = 0;
    status_ = TunnelStatus::kDisconnected;
  }
  cancel_requested_ = false;
  DebugLog("Disconnect done");
}
