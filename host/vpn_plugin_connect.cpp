// Connect and disconnect on the plugin's one worker slot.
#include <condition_variable>
#include <exception>
#include <system_error>

#include "host/channel_args.h"
#include "host/debug_log.h"
#include "host/log_text.h"
#include "host/vpn_plugin.h"
#include "platform/crypto/wipe.h"

using toolkit::EncodableMap;
using toolkit::EncodableValue;

namespace {

void FillRecords(const EncodableMap& args, std::string* protocol, SslConfig* ssl, WgConfig* wg) {
  *protocol = ArgString(args, "protocol");
  std::string server = ArgString(args, "server");
  auto dns = ArgStringList(args, "dnsServers");
  auto routes = ArgStringList(args, "routes");
  bool split = ArgBool(args, "splitRouting", true);

  ssl->server = server;
  ssl->port = ArgInt(args, "port", 443);
  ssl->sessionCookie = ArgString(args, "sessionCookie");
  ssl->username = ArgString(args, "username");
  ssl->dnsServers = dns;
  ssl->routes = routes;
  ssl->splitRouting = split;
  ssl->mtu = 1399;

  wg->server = server;
  wg->port = ArgInt(args, "port", 51820);
  wg->protocol = protocol->empty() ? std::string("wireguard") : *protocol;
  wg->serverPublicKey = ArgString(args, "serverPublicKey");
  wg->clientPrivateKey = ArgString(args, "clientPrivateKey");
  wg->clientIpAddress = ArgString(args, "clientIpAddress");
  wg->dnsServers = dns;
  wg->routes = routes;
  wg->splitRouting = split;
  wg->mtu = 1380;
}

// What the completing lines say of the recorded transport: "tcp" unless it is "udp".
std::string TransportWord(Transport t) { return t == Transport::kUdp ? "udp" : "tcp"; }

std::string ExceptionText(const char* what) { return std::string(what ? what : ""); }

}  // namespace

bool VpnPlugin::IsCurrent(uint64_t generation) const {
  return !cancel_.load() && generation_.load() == generation;
}

void VpnPlugin::ReleaseBusyIfCurrent(uint64_t generation, bool clearCancel) {
  // Checked and released in one step, and generation is raised under the same lock, so a
  // superseded thread can never free the slot while its successor still runs.
  std::lock_guard<std::mutex> lock(worker_mutex_);
  if (generation_.load() != generation) return;
  if (!clearCancel && cancel_.load()) return;
  if (clearCancel) cancel_ = false;
  busy_ = false;
}

void VpnPlugin::ConnectAsync(const EncodableMap& args, Reply reply) {
  ConnectJob job;
  FillRecords(args, &job.protocol, &job.ssl, &job.wg);
  StartConnect(std::move(job), std::move(reply));
}

bool VpnPlugin::StartConnect(ConnectJob job, Reply reply) {
  if (busy_.exchange(true)) {
    WipeSecrets(job);
    reply->Error("BUSY", "Another VPN operation is in progress");
    return false;
  }
  uint64_t generation = 0;
  std::thread previous;
  {
    std::lock_guard<std::mutex> lock(worker_mutex_);
    cancel_ = false;
    generation = ++generation_;
    previous = std::move(worker_);
  }
  // It has released the busy flag, so it is at its very end.
  if (previous.joinable()) previous.join();

  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    status_ = TunnelStatus::kConnecting;
    transport_ = Transport::kNone;
    last_error_.clear();
    connecting_protocol_ = job.protocol == "ssl" ? Protocol::kSsl : Protocol::kWireGuard;
    ssl_connect_entered_ = false;
  }
  DebugLog("ConnectAsync start protocol=" +
           (job.protocol.empty() ? std::string("wireguard") : job.protocol) +
           " server=" + LogText(job.ssl.server));

  bool started = false;
  std::string startError;
  {
    std::lock_guard<std::mutex> lock(worker_mutex_);
    try {
      worker_ = std::thread([this, job = std::move(job), reply, generation]() mutable {
        ConnectWorker(std::move(job), reply, generation);
      });
      started = true;
    } catch (const std::system_error& e) {
      startError = std::string("connect worker failed to start: ") + e.what();
    }
  }
  if (started) return true;
  // Every connect is answered, and the slot is free again.
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    status_ = TunnelStatus::kDisconnected;
    last_error_ = startError;
    protocol_ = Protocol::kNone;
    transport_ = Transport::kNone;
    connecting_protocol_ = Protocol::kNone;
  }
  DebugLog("ConnectAsync " + startError);
  ReleaseBusyIfCurrent(generation, false);
  reply->Error("CONNECT_FAILED", startError);
  return true;
}

void VpnPlugin::ConnectWorker(ConnectJob job, Reply reply, uint64_t generation) {
  std::string err;
  bool ok = false;
  Protocol resultProtocol = Protocol::kNone;
  Transport resultTransport = Transport::kNone;
  bool touched = false;

  auto abandoned = [this, generation] { return !IsCurrent(generation) || stop_.load(); };
  if (!abandoned() && WaitForStartupRepair(abandoned) && !abandoned()) {
    touched = true;
    try {
      // A disconnect during the other tunnel's teardown must stop us before the connect: the
      // SSL connect starts by clearing an earlier cancel request, and WireGuard has none.
      if (job.protocol == "ssl") {
        wg_->Disconnect();  // only one tunnel is ever up
        if (abandoned()) {
          err = "cancelled";
        } else {
          {
            std::lock_guard<std::mutex> lock(state_mutex_);
            ssl_connect_entered_ = true;
          }
          ok = ssl_->Connect(job.ssl, &err);
          DebugLog(std::string("ConnectAsync after Connect ok=") +
                   (ok ? "1" : "0 err=" + LogText(err)));
          if (ok) {
            resultProtocol = Protocol::kSsl;
            resultTransport = ssl_->DataTransport();
            if (resultTransport == Transport::kNone) resultTransport = Transport::kTcp;
            DebugLog("ConnectAsync transport_snapshot=" +
                     std::string(TransportText(resultTransport)));
          }
        }
      } else {
        ssl_->Disconnect();
        if (abandoned()) {
          err = "cancelled";
        } else {
          ok = wg_->Connect(job.wg, &err);
          if (ok) {
            resultProtocol = Protocol::kWireGuard;
            resultTransport = Transport::kUdp;
          }
        }
      }
    } catch (const std::exception& e) {
      ok = false;
      err = "ConnectAsync exception: " + ExceptionText(e.what());
      DebugLog(err);
    } catch (...) {
      ok = false;
      err = "ConnectAsync unknown exception";
      DebugLog(err);
    }
  }
  if (!touched && err.empty()) err = "cancelled";
  // The tunnel keeps what it needs; the job's copies of the secrets go now.
  WipeSecrets(job);

  bool current = false;
  Transport recordedTransport = Transport::kNone;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    current = IsCurrent(generation);
    if (current && ok) {
      protocol_ = resultProtocol;
      transport_ = resultTransport;
      last_error_.clear();
      status_ = TunnelStatus::kConnected;
    } else {
      if (err.empty() && !current) err = "cancelled";
      last_error_ = err;
      protocol_ = Protocol::kNone;
      transport_ = Transport::kNone;
      status_ = TunnelStatus::kDisconnected;
    }
    connecting_protocol_ = Protocol::kNone;
    ssl_connect_entered_ = false;
    recordedTransport = transport_;
  }
  if (ok && !current) {
    // Came up after a disconnect overtook it: take it down again.
    try {
      TunnelOf(resultProtocol).Disconnect();
    } catch (...) {
      DebugLog("ConnectAsync undo threw (ignored)");
    }
    ok = false;
  }
  if (!current) DebugLog("ConnectAsync superseded/cancelled gen=" + std::to_string(generation));
  std::string word = TransportWord(recordedTransport);
  DebugLog(std::string("ConnectAsync completing result ok=") + (ok ? "1" : "0") +
           " transport=" + word + " gen=" + std::to_string(generation));

  // Released before the reply, so the app may connect again as soon as it holds it.
  if (current) ReleaseBusyIfCurrent(generation, false);
  // An adapter that ended before its connection was recorded, or while the slot was still
  // held, is handled now: its lost handler found nothing to take down then.
  if (current && ok && resultProtocol == Protocol::kWireGuard &&
      wg_->Status() == TunnelStatus::kDisconnected) {
    WireGuardTunnelLost(wg_->LastError());
  }

  try {
    if (ok) {
      DebugLog("ConnectAsync before Success() transport=" + word);
      reply->Success(EncodableValue(true));
      DebugLog("ConnectAsync Success() returned");
    } else {
      DebugLog("ConnectAsync before Error()");
      reply->Error("CONNECT_FAILED", err);
      DebugLog("ConnectAsync Error() returned");
    }
  } catch (const std::exception& e) {
    DebugLog("ConnectAsync complete exception: " + ExceptionText(e.what()));
  } catch (...) {
    DebugLog("ConnectAsync complete unknown exception");
  }
}

void VpnPlugin::DisconnectAsync(Reply reply) {
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(worker_mutex_);
    cancel_ = true;
    generation = ++generation_;
    busy_ = true;
  }
  ssl_->RequestCancel();
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    status_ = TunnelStatus::kDisconnected;
    protocol_ = Protocol::kNone;
    transport_ = Transport::kNone;
    last_error_.clear();
  }
  DebugLog("DisconnectAsync reply-first");
  reply->Success(EncodableValue("disconnected"));

  // The taken thread stays ours if no cleanup thread can be started.
  std::shared_ptr<std::thread> previous;
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(worker_mutex_);
    previous = std::make_shared<std::thread>(std::move(worker_));
    try {
      worker_ = std::thread([this, previous, generation] { DisconnectCleanup(previous, generation); });
      started = true;
    } catch (const std::system_error& e) {
      DebugLog(std::string("DisconnectAsync cleanup thread failed: ") + e.what());
    }
  }
  if (!started) DisconnectCleanup(previous, generation);
}

void VpnPlugin::DisconnectCleanup(std::shared_ptr<std::thread> previous, uint64_t generation,
                                  std::string lostText) {
  if (previous && previous->joinable()) {
    // Run in place by the connect worker that found its adapter gone (no thread to spare).
    if (previous->get_id() == std::this_thread::get_id()) {
      previous->detach();
    } else {
      previous->join();
    }
  }
  try {
    ssl_->Disconnect();
  } catch (...) {
    DebugLog("DisconnectAsync SslTunnel::Disconnect threw (ignored)");
  }
  try {
    wg_->Disconnect();
  } catch (...) {
    DebugLog("DisconnectAsync WgTunnel::Disconnect threw (ignored)");
  }
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    protocol_ = Protocol::kNone;
    // A tunnel that ended by itself keeps its text for the app, unless a newer call came.
    if (lostText.empty()) {
      last_error_.clear();
    } else if (generation_.load() == generation) {
      last_error_ = lostText;
    }
    transport_ = Transport::kNone;
    status_ = TunnelStatus::kDisconnected;
  }
  ReleaseBusyIfCurrent(generation, true);
  DebugLog("DisconnectAsync cleanup done");
}

void VpnPlugin::WireGuardTunnelLost(const std::string& text) {
  // A connect or disconnect on the slot decides the state itself.
  if (busy_.exchange(true)) return;
  uint64_t generation = 0;
  std::shared_ptr<std::thread> previous;
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(worker_mutex_);
    {
      std::lock_guard<std::mutex> state(state_mutex_);
      if (status_ != TunnelStatus::kConnected || protocol_ != Protocol::kWireGuard) {
        busy_ = false;
        return;
      }
      status_ = TunnelStatus::kDisconnected;
      protocol_ = Protocol::kNone;
      transport_ = Transport::kNone;
      last_error_ = text;
    }
    generation = ++generation_;
    previous = std::make_shared<std::thread>(std::move(worker_));
    try {
      worker_ = std::thread(
          [this, previous, generation, text] { DisconnectCleanup(previous, generation, text); });
      started = true;
    } catch (const std::system_error& e) {
      DebugLog(std::string("WireGuard lost cleanup thread failed: ") + e.what());
    }
  }
  DebugLog("WireGuard tunnel ended by itself: " + LogText(text));
  if (!started) DisconnectCleanup(previous, generation, text);
}

namespace {

// The answer of one self-test call, waited for on the watcher thread.
struct SelfTestOutcome {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  std::string error;

  void Finish(bool success, std::string text) {
    std::lock_guard<std::mutex> lock(mutex);
    if (done) return;
    done = true;
    ok = success;
    error = std::move(text);
    cv.notify_all();
  }
};

}  // namespace

bool VpnPlugin::SelfTestConnect(ConnectJob job, std::string* err) {
  auto outcome = std::make_shared<SelfTestOutcome>();
  Reply reply = std::make_shared<toolkit::MethodResultFunctions>(
      [outcome](const EncodableValue& v) {
        const bool* ok = std::get_if<bool>(&v);
        outcome->Finish(ok && *ok, "");
      },
      [outcome](const std::string& code, const std::string& message, const EncodableValue&) {
        outcome->Finish(false, message.empty() ? code : message);
      },
      [outcome] { outcome->Finish(false, "not implemented"); });
  StartConnect(std::move(job), reply);
  std::unique_lock<std::mutex> lock(outcome->mutex);
  while (!outcome->done) {
    if (stop_.load()) {
      if (err) *err = "cancelled";
      return false;
    }
    outcome->cv.wait_for(lock, std::chrono::milliseconds(100));
  }
  if (err) *err = outcome->error;
  return outcome->ok;
}

void VpnPlugin::SelfTestDisconnect() {
  Reply reply = std::make_shared<toolkit::MethodResultFunctions>(nullptr, nullptr, nullptr);
  DisconnectAsync(reply);
  // Done once the cleanup has freed the slot, so the next connect finds it free.
  while (busy_.load() && !stop_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void VpnPlugin::WipeSecrets(ConnectJob& job) {
  platform::crypto::WipeSecret(job.ssl.sessionCookie);
  platform::crypto::WipeSecret(job.wg.clientPrivateKey);
}
