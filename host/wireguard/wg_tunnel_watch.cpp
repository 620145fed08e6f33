// WgTunnel: the watch for the end of the adapter's process while connected. The adapter lives
// only as long as that process; its end is the connection's, told to the lost handler.
#include <chrono>
#include <system_error>

#include "host/debug_log.h"
#include "host/wireguard/wg_tunnel.h"
#include "platform/wireguard/driver.h"

namespace {
constexpr std::chrono::milliseconds kWatchInterval{250};
}  // namespace

void WgTunnel::StartWatch() {
  std::lock_guard<std::mutex> l(watch_mutex_);
  watch_stop_ = false;
  try {
    watch_thread_ = std::thread([this] { WatchLoop(); });
  } catch (const std::system_error& e) {
    DebugLog(std::string("WgTunnel watch failed to start: ") + e.what());
  }
}

void WgTunnel::StopWatch() {
  std::thread watcher;
  {
    std::lock_guard<std::mutex> l(watch_mutex_);
    watch_stop_ = true;
    watcher = std::move(watch_thread_);
  }
  watch_wake_.notify_all();
  if (!watcher.joinable()) return;
  // A lost handler may disconnect on the watch's own thread, which then ends without touching
  // the tunnel again.
  if (watcher.get_id() == std::this_thread::get_id()) {
    watcher.detach();
  } else {
    watcher.join();
  }
}

void WgTunnel::WatchLoop() {
  std::unique_lock<std::mutex> lock(watch_mutex_);
  while (!watch_wake_.wait_for(lock, kWatchInterval, [this] { return watch_stop_; })) {
    lock.unlock();
    bool ended = false;
    {
      std::lock_guard<std::mutex> l(state_mutex_);
      if (status_ == TunnelStatus::kConnected && adapter_ && adapter_->Exited()) {
        status_ = TunnelStatus::kDisconnected;
        last_error_ = kAdapterEndedText;
        ended = true;
      }
    }
    if (ended) {
      DebugLog("WgTunnel adapter process ended while connected");
      ReportLost(kAdapterEndedText);
      return;
    }
    lock.lock();
  }
}
