/*
 * Looks about once a second for a request file beside the executable, claims it by renaming it and
 * runs one VPN scenario from it on the watcher's own thread. The claimed file is read into memory,
 * taken apart by the key readers and wiped; its settings then drive a connect through the plugin,
 * twenty rounds of overlapping applies and a hold of up to 35 s. The WireGuard scenario goes on to
 * a ping, a disconnect and a reconnect. Results go only to the debug log, and both the watcher and
 * the hold check the plugin's stop flag between sleeps.
 */
#include "host/self_test/self_test.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <thread>

#include "host/debug_log.h"
#include "host/log_text.h"
#include "host/vpn_plugin.h"
#include "platform/paths/paths.h"
#include "platform/crypto/wipe.h"

namespace {

using platform::crypto::WipeSecret;

constexpr const char* kRequestName = "autotest_connect.json";

// Only root can have placed a request that an elevated host acts on: root's own file, 0600
// (nobody else may read its secrets or change it).
bool Trusted(const struct stat& st) {
  // The mask keeps the setuid, setgid and sticky bits, so 04600 is refused just as 0644 is.
  return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0600;
}

// The folder too: anyone who may write there could swap the file between our checks.
bool TrustedFolder(const std::string& dir) {
  struct stat st;
  // lstat does not follow a final link, so a folder path that is itself a symlink fails S_ISDIR.
  // Mode 0755 passes, 0775 does not.
  return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

const char* Bit(bool b) { return b ? "1" : "0"; }

// The request's secrets leave memory when the scenario ends, however it ends.
struct Secrets {
  // Borrowed pointers: the three objects must be declared before this one, so that they are still
  // alive when its destructor wipes them.
  std::string* bytes;
  SslConfig* ssl;
  WgConfig* wg;
  ~Secrets() {
    WipeSecret(*bytes);
    WipeSecret(ssl->sessionCookie);
    WipeSecret(wg->clientPrivateKey);
  }
};

}  // namespace

bool AutotestRequested(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--autotest") return true;
  return false;
}

std::string ExecutableDirectory() { return platform::paths::ExecutableDir(); }

std::string ReadWholeFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps a FIFO of that name from
  // blocking the watcher before its type can be checked.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  std::string bytes;
  struct stat st;
  // Checked on the open descriptor, so the file that passes is the one that is read, even if the
  // path has come to name another since the watcher's lstat.
  if (fstat(fd, &st) == 0 && Trusted(st)) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
    // The stack buffer still holds the last piece of the request, which may include a key or
    // cookie.
    platform::crypto::WipeSecret(buf);
  }
  close(fd);
  return bytes;
}

void AutotestWatcher(VpnPlugin& plugin) {
  DebugLog("Autotest watcher armed path=autotest_connect.json");
  const std::string dir = ExecutableDirectory();
  // Looked for beside the executable only, never in the current folder.
  const std::string request = dir.empty() ? std::string() : dir + "/" + kRequestName;
  // With an unknown folder this is just ".running", but the test for an empty request below keeps
  // it from being used.
  const std::string claimed = request + ".running";
  // Limits a refused file to one log line instead of one a second; it is reset once the file is
  // gone or accepted.
  bool ignoredLogged = false;
  while (!plugin.Stopping()) {
    struct stat st;
    // lstat sees a link as a link, which Trusted then refuses as not regular. A directory of this
    // name counts as no request.
    if (!request.empty() && lstat(request.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      if (!TrustedFolder(dir)) {
        if (!ignoredLogged) {
          DebugLog("Autotest file ignored: its folder is not root-owned or others may write it");
        }
        ignoredLogged = true;
      } else if (!Trusted(st)) {
        if (!ignoredLogged) {
          DebugLog("Autotest file ignored: not a root-owned regular file with mode 0600");
        }
        ignoredLogged = true;
      } else {
        ignoredLogged = false;
        DebugLog("Autotest file detected");
        // Clears a claimed file left by a run that ended before its own unlink.
        unlink(claimed.c_str());
        // The rename is the claim: the next look no longer finds the request, so one file starts
        // one scenario. If it fails, nothing runs and a later look tries again.
        if (rename(request.c_str(), claimed.c_str()) == 0) {
          // An exception that left the thread's body would end the whole process. Caught here, it
          // still lets the claimed file be removed and the watch go on.
          try {
            RunAutotest(plugin, claimed);
          } catch (const std::exception& e) {
            DebugLog(std::string("Autotest threw: ") + e.what());
          } catch (...) {
            DebugLog("Autotest threw");
          }
          unlink(claimed.c_str());
        }
      }
    } else {
      ignoredLogged = false;
    }
    // The one-second pause is cut into ten steps so that a stop is noticed after about 100 ms.
    for (int i = 0; i < 10 && !plugin.Stopping(); ++i) SleepMs(100);
  }
  DebugLog("Autotest watcher stopped");
}

namespace {

// The settings both configs have in common, so that one ConcurrentApplies serves either tunnel.
struct ApplyFields {
  std::vector<std::string> dnsServers;
  std::vector<std::string> routes;
  int mtu;
  bool splitRouting;
};

// Each round runs one config apply against one default-route apply and joins both before the next,
// so two applies at most overlap. Their results are dropped; the callers go by the apply and the
// hold that follow.
void ConcurrentApplies(TunnelControl& tunnel, const ApplyFields& f) {
  for (int i = 0; i < 20; ++i) {
    // The tunnel may be captured by reference because both threads are joined within the round;
    // the fields are copied, and each thread has its own error string.
    std::thread config([&tunnel, f] {
      std::string err;
      tunnel.ApplyNetworkConfig(f.dnsServers, f.routes, f.mtu, f.splitRouting, &err);
    });
    std::thread route([&tunnel] {
      std::string err;
      tunnel.ApplyDefaultRoute(&err);
    });
    config.join();
    route.join();
  }
}

// "10.8.0.7/24" gives "10.8.0.1"; empty when the address holds no '.'.
std::string GatewayOf(const std::string& clientIp) {
  std::string addr = clientIp.substr(0, clientIp.find('/'));
  size_t dot = addr.rfind('.');
  if (dot == std::string::npos) return {};
  return addr.substr(0, dot + 1) + "1";
}

}  // namespace

namespace {

// The log lines of one scenario's hold.
struct HoldTexts {
  const char* left;   // the tunnel is no longer connected
  const char* alive;  // every 5 s while it is
};
constexpr HoldTexts kSslHold{"Autotest tunnel left connected at t=", "Autotest alive t="};
constexpr HoldTexts kWgHold{"Autotest WG left connected t=", "Autotest WG alive t="};

struct Held {
  // Set when the receive counter passes its highest value so far; that starts at 0, so the first
  // non-zero reading counts.
  bool rxGrew = false;
  // Set by either counter, so a tunnel that has only sent counts too.
  bool trafficSeen = false;
};

// Both scenarios' hold: up to 35 s, one look a second, while the tunnel stays connected and
// the plugin is not stopping.
Held HoldConnected(VpnPlugin& plugin, const HoldTexts& texts, TunnelControl& tunnel) {
  Held held;
  uint64_t maxRx = 0;
  for (int t = 0; t < 35; ++t) {
    if (plugin.Stopping()) break;
    SleepMs(1000);
    const TunnelStatus now = tunnel.Status();
    // Looked at after the sleep, so a drop seen at the end of the first second is logged as t=0.
    if (now != TunnelStatus::kConnected) {
      DebugLog(texts.left + std::to_string(t) + " status=" + std::string(StatusText(now)) +
               " err=" + tunnel.LastError());
      break;
    }
    uint64_t rx = 0, tx = 0;
    tunnel.Stats(&rx, &tx);
    if (rx > maxRx) {
      held.rxGrew = true;
      maxRx = rx;
    }
    if (rx != 0 || tx != 0) held.trafficSeen = true;
    // True for t = 4, 9 and so on to 34, logged as 5s, 10s and so on to 35s.
    if (t % 5 == 4) {
      DebugLog(texts.alive + std::to_string(t + 1) + "s rx=" + std::to_string(rx) +
               " tx=" + std::to_string(tx));
    }
  }
  return held;
}

}  // namespace

void RunAutotest(VpnPlugin& plugin, const std::string& claimedPath) {
  DebugLog("Autotest begin");
  std::string text = ReadWholeFile(claimedPath);
  SslConfig ssl;
  WgConfig wg;
  // Stands before the first return, so that every way out from here on wipes the secrets.
  Secrets secrets{&text, &ssl, &wg};
  if (text.empty()) {
    DebugLog("Autotest empty file");
    return;
  }
  // Like the app's connect, the scenario waits until the start-up repair is done.
  if (!plugin.WaitForStartupRepair([&plugin] { return plugin.Stopping(); })) return;

  // Connects and disconnects go through the plugin's worker slot like the app's, so they
  // never run beside another connect or the plugin's teardown, and its state follows them.
  auto connect = [&plugin](const char* protocol, const SslConfig& sslConfig,
                           const WgConfig& wgConfig, std::string* err) {
    // The configs are copied into the job, not moved, because the WireGuard scenario connects a
    // second time from the same ones.
    VpnPlugin::ConnectJob job;
    job.protocol = protocol;
    job.ssl = sslConfig;
    job.wg = wgConfig;
    return plugin.SelfTestConnect(std::move(job), err);
  };

  std::string protocol = FindJsonString(text, "protocol");
  // Any other value, and a request without the key, takes the SSL scenario.
  if (protocol != "wireguard") {
    ssl.server = FindJsonString(text, "server");
    ssl.port = FindJsonInt(text, "port", 443);
    ssl.sessionCookie = FindJsonString(text, "sessionCookie");
    ssl.username = FindJsonString(text, "username");
    ssl.dnsServers = FindJsonStringList(text, "dnsServers");
    ssl.routes = FindJsonStringList(text, "routes");
    ssl.splitRouting = FindJsonBool(text, "splitRouting", false);
    ssl.mtu = FindJsonInt(text, "mtu", 1399);
    // Everything needed is in the config by now, so the raw request need not stay in memory
    // through the connect and the hold. Nothing may be read from it after this.
    WipeSecret(text);
    if (ssl.server.empty() || ssl.sessionCookie.empty()) {
      DebugLog("Autotest missing server/sessionCookie");
      return;
    }
    SslTunnelControl& tunnel = plugin.Ssl();
    std::string err;
    bool ok = connect("ssl", ssl, wg, &err);
    DebugLog(std::string("Autotest Connect ok=") + Bit(ok) + (ok ? "" : " err=" + LogText(err)));
    if (!ok) return;
    ConcurrentApplies(tunnel, ApplyFields{ssl.dnsServers, ssl.routes, ssl.mtu, ssl.splitRouting});
    std::string routeErr;
    // One more apply with no other beside it, so the default route is set last by a call that did
    // not overlap.
    bool routeOk = tunnel.ApplyDefaultRoute(&routeErr);
    DebugLog(std::string("Autotest concurrent apply x20 done, final default ok=") + Bit(routeOk));
    DebugLog("Autotest hold 35s for stability...");
    HoldConnected(plugin, kSslHold, tunnel);
    DebugLog(tunnel.Status() == TunnelStatus::kConnected ? "Autotest STABLE_OK 35s connected"
                                            : "Autotest STABLE_FAIL");
    return;
  }

  wg.server = FindJsonString(text, "server");
  wg.port = FindJsonInt(text, "port", 51820);
  wg.protocol = "wireguard";
  wg.serverPublicKey = FindJsonString(text, "serverPublicKey");
  wg.clientPrivateKey = FindJsonString(text, "clientPrivateKey");
  wg.clientIpAddress = FindJsonString(text, "clientIpAddress");
  wg.dnsServers = FindJsonStringList(text, "dnsServers");
  wg.routes = FindJsonStringList(text, "routes");
  wg.splitRouting = FindJsonBool(text, "splitRouting", false);
  wg.mtu = FindJsonInt(text, "mtu", 1380);
  WipeSecret(text);
  if (wg.server.empty() || wg.serverPublicKey.empty() || wg.clientPrivateKey.empty()) {
    DebugLog("Autotest WG missing server/keys");
    return;
  }
  WgTunnelControl& tunnel = plugin.Wg();
  std::string err;
  bool ok = connect("wireguard", ssl, wg, &err);
  DebugLog(std::string("Autotest WG Connect ok=") + Bit(ok) + (ok ? "" : " err=" + LogText(err)));
  if (!ok) return;
  ConcurrentApplies(tunnel, ApplyFields{wg.dnsServers, wg.routes, wg.mtu, wg.splitRouting});
  std::string routeErr;
  tunnel.ApplyDefaultRoute(&routeErr);
  DebugLog("Autotest WG concurrent apply x20 done");
  DebugLog("Autotest WG hold 35s...");
  const Held held = HoldConnected(plugin, kWgHold, tunnel);
  // The ping is only logged and does not affect the verdict; an address without a '.' skips it.
  std::string gateway = GatewayOf(wg.clientIpAddress);
  if (!gateway.empty()) {
    std::string pingErr;
    if (tunnel.PingGateway(gateway, &pingErr))
      DebugLog("Autotest WG ping " + gateway + " OK");
    else
      DebugLog("Autotest WG ping " + gateway + " FAIL " + pingErr);
  }
  // Read after the ping, so a tunnel that dropped during it fails. Being connected is not enough:
  // if both counters stayed 0 through the hold the verdict is STABLE_FAIL, while rx growth is
  // merely reported.
  const TunnelStatus status = tunnel.Status();
  if (status == TunnelStatus::kConnected && held.trafficSeen)
    DebugLog(std::string("Autotest WG STABLE_OK 35s connected rx_grew=") + Bit(held.rxGrew));
  else
    DebugLog("Autotest WG STABLE_FAIL status=" + std::string(StatusText(status)));

  // The first connection has to be taken down before the second connect, which reuses the same
  // configs; their secrets are wiped only on return.
  plugin.SelfTestDisconnect();
  DebugLog("Autotest WG disconnect status=" + std::string(StatusText(tunnel.Status())));
  std::string reErr;
  bool again = connect("wireguard", ssl, wg, &reErr);
  DebugLog(std::string("Autotest WG reconnect ok=") + Bit(again) +
           (again ? "" : " err=" + LogText(reErr)));
  if (again) {
    SleepMs(5000);
    uint64_t rx = 0, tx = 0;
    tunnel.Stats(&rx, &tx);
    DebugLog("Autotest WG reconnect hold5s rx=" + std::to_string(rx) + " tx=" + std::to_string(tx));
    plugin.SelfTestDisconnect();
    DebugLog("Autotest WG reconnect disconnected");
  }
}
