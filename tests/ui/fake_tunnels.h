// Tunnels that only record what was asked of them, one line each, into a file.
#pragma once

#include <cstdlib>
#include <thread>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "host/tunnel_interfaces.h"
#include "host/ui/host_window.h"

// Stands in for the SSL and WireGuard tunnels of a host window and leaves a text trace a test can
// read back. RecordingParts builds factories that hand the same record path to each tunnel, and
// the tunnels append to it through AppendLine, so the order of lines shows the order of calls
// across both kinds. Each line opens and closes the file, so it is readable from another process
// at once and stays if this one is killed. An empty path or a failed open drops the line silently.
inline void AppendLine(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  if (std::FILE* f = std::fopen(path.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

// Its Connect blocks until cancelled (at most 10 s), like a gateway that never answers.
class RecordingSslTunnel : public SslTunnelControl {
 public:
  explicit RecordingSslTunnel(std::string record) : record_(std::move(record)) {}
  ~RecordingSslTunnel() override { AppendLine(record_, "ssl deleted"); }
  bool Connect(const SslConfig&, std::string* err) override {
    AppendLine(record_, "ssl connect begin");
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before sleeping, so a RequestCancel that came before Connect ends
    // the wait at once. The wait releases the mutex, which lets RequestCancel in from another
    // thread.
    const bool cancelled =
        cv_.wait_for(lock, std::chrono::seconds(10), [this] { return cancelled_; });
    AppendLine(record_, cancelled ? "ssl connect cancelled" : "ssl connect timed out");
    // The text is the same after a timeout; only the record tells the two apart.
    if (err) *err = "cancelled";
    return false;
  }
  bool Disconnect(std::string*) override {
    AppendLine(record_, "ssl disconnect");
    return true;
  }
  void RequestCancel() override {
    // Setting the flag under the mutex keeps the wake-up from falling between the waiter's check
    // and its sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    cv_.notify_all();
  }
  std::string Status() override { return "disconnected"; }
  std::string LastError() override { return {}; }
  std::string DataTransport() override { return {}; }
  bool Stats(uint64_t* rx, uint64_t* tx) override {
    *rx = *tx = 0;
    return true;
  }
  bool ApplyNetworkConfig(const std::vector<std::string>&, const std::vector<std::string>&, int,
                          bool, std::string*) override {
    return true;
  }
  bool ApplyDefaultRoute(std::string*) override { return true; }

 private:
  std::string record_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Guarded by mutex_ and never reset: after one cancel, later Connect calls on this object return
  // at once.
  bool cancelled_ = false;
};

class RecordingWgTunnel : public WgTunnelControl {
 public:
  explicit RecordingWgTunnel(std::string record) : record_(std::move(record)) {}
  ~RecordingWgTunnel() override { AppendLine(record_, "wg deleted"); }
  // Fails immediately and leaves no line in the record.
  bool Connect(const WgConfig&, std::string* err) override {
    if (err) *err = "fake";
    return false;
  }
  bool Disconnect(std::string*) override {
    // Written before the delay, so a reader can tell that teardown is under way; with 500 set, the
    // closing line follows about 500 ms later.
    AppendLine(record_, "wg disconnect begin");
    // TBQ_TEST_WG_DISCONNECT_MS: a slow teardown step, for signals that arrive during it.
    if (const char* ms = std::getenv("TBQ_TEST_WG_DISCONNECT_MS")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
    }
    AppendLine(record_, "wg disconnect");
    return true;
  }
  std::string Status() override { return "disconnected"; }
  std::string LastError() override { return {}; }
  bool Stats(uint64_t* rx, uint64_t* tx, std::string*) override {
    *rx = *tx = 0;
    return true;
  }
  bool ApplyNetworkConfig(const std::vector<std::string>&, const std::vector<std::string>&, int,
                          bool, std::string*) override {
    return true;
  }
  bool ApplyDefaultRoute(std::string*) override { return true; }
  bool PingGateway(const std::string&, std::string*) override { return true; }
  bool GenerateKeyPair(std::string*, std::string*, std::string*) override { return false; }

 private:
  std::string record_;
};

// Parts for a window that touches nothing real: fake tunnels, no repair, no relaunch.
inline HostWindowParts RecordingParts(const std::string& record) {
  HostWindowParts parts;
  // The path is captured by value, so the factory may outlive the caller's string.
  parts.makeSslTunnel = [record] { return std::make_unique<RecordingSslTunnel>(record); };
  parts.makeWgTunnel = [record] { return std::make_unique<RecordingWgTunnel>(record); };
  parts.pluginHooks.isElevated = [] { return true; };
  parts.pluginHooks.relaunchElevated = [] { return false; };
  parts.pluginHooks.terminateSoon = [] {};
  parts.pluginHooks.startupRepair = [] {};
  return parts;
}
