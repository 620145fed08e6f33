// scripts/demo run headless, as a newcomer would run it: the provider comes up, the client signs
// in through the demo's link and connects by itself (its internet probe answered by the
// provider's resolver, as on a real network), and the ping the script suggests reaches the
// intranet host through the tunnel under its name, both ways resolved by the intranet's DNS.
// The first run is killed outright; the second cleans up after it, connects over the other
// protocol and ends on SIGINT, leaving no namespace, process or file behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rig/rig.h"

namespace {

using namespace std::chrono_literals;

const std::string kStateDir = "/run/tbq-demo";
const std::string kClientNs = "tbq-demo-c";
const std::string kProviderNs = "tbq-demo-p";
const std::string kIntranetHost = "198.19.77.10";
const std::string kIntranetName = "intranet.demo.tbq.test";
const std::string kLogDir = kStateDir + "/work/logs";
const std::string kHostLog = std::string(TBQ_BINARY_DIR) + "/vpn_debug.log";

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// One run of scripts/demo in the background, its output in a log file.
class DemoRun {
 public:
  DemoRun(const std::string& node, const std::string& log) : log_(log) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const int in = open("/dev/null", O_RDONLY);
      if (out < 0 || in < 0) _exit(127);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      setenv("BUILD_DIR", TBQ_BINARY_DIR, 1);
      unsetenv("DISPLAY");
      const std::string script = std::string(TBQ_SOURCE_DIR) + "/scripts/demo";
      execl(script.c_str(), script.c_str(), "--headless", "--no-build", "--node", node.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(pid_, pid_);
  }
  ~DemoRun() {
    if (pid_ > 0) {
      kill(pid_, SIGINT);
      Wait(30s);
    }
  }

  std::string Output() const { return rig::ReadFile(log_); }
  // Until the output holds text; false when the script ends first or the limit passes.
  bool WaitOutput(const std::string& text, rig::Millis limit) {
    rig::WaitUntil([&] { return Output().find(text) != std::string::npos || Ended(); }, limit,
                   100ms);
    return Output().find(text) != std::string::npos;
  }
  // The exit code, -1 when it did not end within limit.
  int Wait(rig::Millis limit) {
    rig::WaitUntil([&] { return Ended(); }, limit, 100ms);
    return pid_ > 0 ? -1 : code_;
  }
  void Signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
  }
  // The script alone, as `kill -9` of it would: what it started keeps running.
  void KillScript() {
    Signal(SIGKILL);
    Wait(10s);
  }

 private:
  bool Ended() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return true;
  }

  pid_t pid_ = -1;
  int code_ = -1;
  std::string log_;
};

// The processes the state file names: "pid PID STARTTIME NAME".
std::vector<pid_t> StatePids() {
  std::vector<pid_t> pids;
  std::istringstream in(rig::ReadFile(kStateDir + "/state"));
  for (std::string kind, pid, start, name; in >> kind;) {
    if (kind == "pid" && in >> pid >> start >> name) {
      pids.push_back(static_cast<pid_t>(std::stol(pid)));
    } else {
      std::string rest;
      std::getline(in, rest);
    }
  }
  return pids;
}

bool PingsIntranet() {
  return rig::Sh("ip netns exec " + kClientNs + " ping -c1 -W1 " + kIntranetHost, 5s).ok();
}

bool HasLink(const std::string& dev) {
  return rig::Sh("ip -n " + kClientNs + " link show " + dev, 5s).ok();
}

std::string Since(const std::string& path, size_t from) {
  const std::string all = rig::ReadFile(path);
  return from < all.size() ? all.substr(from) : std::string();
}

// Until the client's tunnel on dev is up and the intranet answers through it.
void ExpectConnectedOver(const std::string& dev, DemoRun& run, const std::string& appLog,
                         size_t appLogFrom) {
  const bool connected = rig::WaitUntil([&] { return HasLink(dev) && PingsIntranet(); }, 45s, 250ms);
  EXPECT_TRUE(connected) << "the client did not connect over " << dev << "\n--- demo ---\n"
                         << run.Output() << "\n--- client ---\n"
                         << rig::ReadFile(kStateDir + "/work/logs/client.log")
                         << "\n--- app debug log ---\n" << Since(appLog, appLogFrom);
  if (!connected) return;
  // The suggested ping by name: the reply shows the name, so the reverse lookup was answered
  // (unanswered, each reply waited on the client's fallback resolvers for seconds).
  const size_t dnsFrom = rig::ReadFile(kLogDir + "/dnsmasq.log").size();
  const size_t hostFrom = rig::ReadFile(kHostLog).size();
  const rig::CmdResult ping =
      rig::Sh("ip netns exec " + kClientNs + " ping -c2 -W1 " + kIntranetName, 5s);
  const bool named =
      ping.output.find("from " + kIntranetName + " (" + kIntranetHost + ")") != std::string::npos;
  EXPECT_TRUE(ping.ok() && named)
      << ping.output << "\n--- client resolv.conf ---\n"
      << rig::ReadFile("/etc/netns/" + kClientNs + "/resolv.conf")
      << "\n--- intranet DNS since the ping ---\n" << Since(kLogDir + "/dnsmasq.log", dnsFrom)
      << "\n--- host log since the ping ---\n" << Since(kHostLog, hostFrom);
}

TEST(Demo, ConnectsOverBothProtocolsAndLeavesNothingBehind) {
  TBQ_REQUIRE_ROOT();
  ASSERT_FALSE(Exists(kStateDir + "/state")) << "a demo runs on this machine";
  const bool hadLockFolder = Exists("/run/tobrelquin");
  rig::TempDir dir("demo");
  const std::string appLog = std::string(TBQ_BINARY_DIR) + "/app_debug.log";

  std::vector<pid_t> firstPids;
  {
    const size_t appLogFrom = rig::ReadFile(appLog).size();
    DemoRun first("ssl", dir.path() + "/first.log");
    ASSERT_TRUE(first.WaitOutput("demo: up.", 60s)) << first.Output();
    EXPECT_FALSE(PingsIntranet()) << "the intranet answers without a tunnel";
    ExpectConnectedOver("DravikSSL", first, appLog, appLogFrom);
    firstPids = StatePids();
    EXPECT_EQ(6u, firstPids.size()) << rig::ReadFile(kStateDir + "/state");
    first.KillScript();
  }
  // Killed: everything it started still runs.
  for (pid_t p : firstPids) EXPECT_EQ(0, kill(p, 0)) << p;

  {
    const size_t appLogFrom = rig::ReadFile(appLog).size();
    DemoRun second("wireguard", dir.path() + "/second.log");
    ASSERT_TRUE(second.WaitOutput("demo: up.", 60s)) << second.Output();
    EXPECT_NE(std::string::npos, second.Output().find("ending what an earlier run left"));
    for (pid_t p : firstPids) EXPECT_NE(0, kill(p, 0)) << "pid " << p << " of the killed run";
    ExpectConnectedOver("DravikVPN", second, appLog, appLogFrom);
    EXPECT_FALSE(HasLink("DravikSSL"));
    const std::vector<pid_t> pids = StatePids();
    second.Signal(SIGINT);
    EXPECT_EQ(0, second.Wait(30s)) << second.Output();
    for (pid_t p : pids) EXPECT_NE(0, kill(p, 0)) << "pid " << p << " still runs";
  }

  const std::string namespaces = rig::ShOk("ip netns list");
  EXPECT_EQ(std::string::npos, namespaces.find("tbq-demo-")) << namespaces;
  for (const std::string& path :
       {kStateDir, "/etc/netns/" + kClientNs, "/etc/netns/" + kProviderNs,
        std::string("/var/run/wireguard/tbqdemowg.sock")}) {
    EXPECT_FALSE(Exists(path)) << path;
  }
  EXPECT_EQ(hadLockFolder, Exists("/run/tobrelquin"));
}

}  // namespace
