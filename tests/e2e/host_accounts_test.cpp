// The machine's other accounts against a root host: a shared lock that one of them holds on the
// lock file earlier versions left (0644) no longer keeps the host from starting, connecting and
// giving everything back; their connections to the activation socket are refused and logged, a
// line a second at most, while the desktop user's unelevated launch still raises the running
// host.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <QImage>

#include "rig/ocserv_gateway.h"
#include "rig/rig.h"
#include "rig/xvfb.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using rig::ReadFile;

constexpr uid_t kOtherAccount = 1;     // daemon, on every Debian machine
constexpr uid_t kDesktopUser = 65534;  // nobody
constexpr char kLockFolder[] = "/run/tobrelquin";
constexpr char kLockFile[] = "/run/tobrelquin/Tobrelquin.SingleInstance.Mutex.v1.lock";
constexpr char kActivationSocket[] = "/run/tobrelquin/TobrelquinHostWindow";

std::string Routes() { return rig::Run({"ip", "-4", "route", "show", "table", "main"}).output; }
bool Ping(const std::string& ip) { return rig::Run({"ping", "-c", "1", "-W", "2", ip}, 10s).ok(); }

// Xvfb with its screen in a file of `fbdir`, which Save turns into a PNG.
class Xvfb {
 public:
  explicit Xvfb(const std::string& fbdir)
      : fbdir_(fbdir), x_(1024, 640, "host_accounts_xvfb.log", {"-fbdir", fbdir}) {
    if (x_.display().empty()) throw rig::RigError("Xvfb gave no display");
  }
  const std::string& display() const { return x_.display(); }
  // The screen as a PNG, from the XWD image Xvfb keeps in its folder.
  bool Save(const std::string& png) const {
    const std::string xwd = ReadFile(fbdir_ + "/Xvfb_screen0");
    auto field = [&](size_t i) -> uint32_t {
      if (xwd.size() < 4 * (i + 1)) return 0;
      const auto* b = reinterpret_cast<const unsigned char*>(xwd.data() + 4 * i);
      return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    };
    const uint32_t width = field(4), height = field(5), bits = field(11), line = field(12);
    const size_t offset = field(0) + size_t{field(19)} * 12;
    if (bits != 32 || xwd.size() < offset + size_t{line} * height) return false;
    const QImage image(reinterpret_cast<const uchar*>(xwd.data() + offset),
                       static_cast<int>(width), static_cast<int>(height),
                       static_cast<qsizetype>(line), QImage::Format_RGB32);
    return image.save(QString::fromStdString(png));
  }

 private:
  std::string fbdir_;
  rig::Xvfb x_;
};

std::vector<std::string> As(uid_t uid, std::vector<std::string> argv) {
  std::vector<std::string> all = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                  "--regid=" + std::to_string(uid), "--clear-groups"};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

// A private /run/tobrelquin, as after a reboot, and a private /root: a host started for a user
// takes root's HOME, which the test must not fill.
void PrivateRunAndRoot() {
  mkdir(kLockFolder, 0755);
  if (mount("tmpfs", kLockFolder, "tmpfs", 0, "mode=0755") != 0)
    throw rig::RigError("mount /run/tobrelquin failed");
  if (mount("tmpfs", "/root", "tmpfs", 0, "mode=0700") != 0)
    throw rig::RigError("mount /root failed");
}

// `count` connections to the activation socket as `uid`, each sending "activate": how many the
// host closed (within a bound that only a loaded machine comes near) without an answer.
int ClosedAtOnce(uid_t uid, int count) {
  int report[2];
  if (pipe(report) != 0) throw rig::RigError("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    unsigned char closed = 0;
    if (setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0) {
      std::vector<int> fds;
      for (int i = 0; i < count; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kActivationSocket);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          // The host may close it before the request is written: that too is a refusal.
          (void)!send(fd, "activate\n", 9, MSG_NOSIGNAL);
          fds.push_back(fd);
        }
      }
      for (int fd : fds) {
        pollfd p{fd, POLLIN, 0};
        char c;
        if (poll(&p, 1, 5000) == 1 && read(fd, &c, 1) <= 0) ++closed;
      }
    }
    (void)!write(report[1], &closed, 1);
    _exit(0);
  }
  close(report[1]);
  unsigned char closed = 0;
  if (read(report[0], &closed, 1) != 1) closed = 0;
  close(report[0]);
  waitpid(pid, nullptr, 0);
  return closed;
}

// Connections to the activation socket as `uid`, one after another for `span`: how many were made.
int Flood(uid_t uid, rig::Millis span) {
  int report[2];
  if (pipe(report) != 0) throw rig::RigError("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    int made = 0;
    if (setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0) {
      const auto end = std::chrono::steady_clock::now() + span;
      while (std::chrono::steady_clock::now() < end) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kActivationSocket);
        made += connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        close(fd);
      }
    }
    (void)!write(report[1], &made, sizeof made);
    _exit(0);
  }
  close(report[1]);
  int made = 0;
  if (read(report[0], &made, sizeof made) != sizeof made) made = 0;
  close(report[0]);
  waitpid(pid, nullptr, 0);
  return made;
}

struct RefusalLine {
  int64_t ms;  // of the day, from the line's time stamp
  int count;
};

// The log's refused-activation lines for `uid`.
std::vector<RefusalLine> RefusalLines(const std::string& log, uid_t uid) {
  const std::regex line(R"(\[\d{4}-\d{2}-\d{2} (\d{2}):(\d{2}):(\d{2})\.(\d{3})\] )"
                        "Host: activation refused for uid " + std::to_string(uid) +
                        R"( \((\d+) refused since the last line\)\r\n)");
  std::vector<RefusalLine> out;
  for (std::sregex_iterator m(log.begin(), log.end(), line), end; m != end; ++m) {
    const auto n = [&](int i) { return std::stoll((*m)[i].str()); };
    out.push_back({((n(1) * 60 + n(2)) * 60 + n(3)) * 1000 + n(4), static_cast<int>(n(5))});
  }
  return out;
}

// A private copy of a host with the test app as its app, in a root-owned folder of its own.
class HostInstall {
 public:
  explicit HostInstall(const std::string& exe) : exe_(dir() + "/" + exe.substr(exe.rfind('/') + 1)) {
    rig::ShOk("cp " + exe + " " + dir() + "/ && mkdir -p " + dir() + "/data/assets && cp " +
              TBQ_BINARY_DIR + "/tests/testapp/app.so " + dir() + "/data/app.so");
  }
  const std::string& dir() const { return tmp_.path(); }
  const std::string& exe() const { return exe_; }
  std::string log() const { return ReadFile(dir() + "/vpn_debug.log"); }
  bool WaitLog(const std::string& line, rig::Millis limit) const {
    return rig::WaitUntil([&] { return log().find(line) != std::string::npos; }, limit, 100ms);
  }
  void WriteRequest(const std::string& json) const {
    const std::string tmp = dir() + "/request.tmp";
    rig::WriteFile(tmp, json);
    chmod(tmp.c_str(), 0600);
    if (rename(tmp.c_str(), (dir() + "/autotest_connect.json").c_str()) != 0)
      throw rig::RigError("rename failed");
  }

 private:
  rig::TempDir tmp_{"accounts"};
  std::string exe_;
};

rig::InNetnsOptions Limit(std::chrono::seconds s) {
  rig::InNetnsOptions o;
  o.limit = s;
  return o;
}

// Another account holds a shared lock on the 0644 lock file of an earlier version before the
// start: the root host replaces the file, starts, connects a full SSL tunnel that carries a
// ping, and after SIGTERM the routes and resolv.conf are as before. Another account's
// activations are each closed at once; a burst of them gives one line with their number, a later
// one a line of its own, and a flood a line a second that together count every connection.
TEST(HostAccounts, ALockHeldByAnotherAccountNoLongerKeepsTheHostFromStarting) {
  TBQ_REQUIRE_ROOT();
  rig::Netns client("accc"), gwns("accg");
  rig::Veth link(client, gwns, "uplink0", "down0");
  client.SetDefaultRoute(link.addr_b);
  client.WriteEtcFile("resolv.conf", "nameserver " + link.addr_b + "\n");
  rig::OcservGateway gw(gwns, rig::SplitTunnelOptions(link.addr_b));
  gw.AddTunnelOnlyAddress(rig::kInsideHost);
  client.InstallTrustStore(gw.ca_pem());
  HostInstall host(std::string(TBQ_BINARY_DIR) + "/tobrelquin");

  ASSERT_TRUE(rig::InNetns(client, [&] {
    PrivateRunAndRoot();
    const int made = open(kLockFile, O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(made, 0);
    fchmod(made, 0644);
    close(made);
    rig::Spawned holder(As(kOtherAccount, {"/usr/bin/flock", "-s", kLockFile, "sleep", "120"}),
                        rig::TestEnvironmentWith({}), host.dir() + "/holder.out");
    // Held: an exclusive try on the file fails.
    ASSERT_TRUE(rig::WaitUntil(
        [] { return rig::Run({"flock", "-n", "-x", kLockFile, "true"}).exit_code == 1; }, 5s));

    const std::string routesBefore = Routes();
    const std::string resolvBefore = ReadFile("/etc/resolv.conf");
    rig::Spawned running({host.exe(), "--autotest"},
                         rig::TestEnvironmentWith({"QT_QPA_PLATFORM=offscreen"}),
                         host.dir() + "/host.out");
    ASSERT_TRUE(host.WaitLog("Autotest watcher armed", 20s)) << ReadFile(host.dir() + "/host.out");
    struct stat st {};
    ASSERT_EQ(lstat(kLockFile, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_TRUE(holder.Running());

    EXPECT_EQ(ClosedAtOnce(kOtherAccount, 6), 6);
    EXPECT_TRUE(host.WaitLog("Host: activation refused for uid 1 (6 refused since the last line)",
                             5s))
        << host.log();
    EXPECT_EQ(ClosedAtOnce(kOtherAccount, 1), 1);
    EXPECT_TRUE(rig::WaitUntil([&] { return RefusalLines(host.log(), kOtherAccount).size() >= 2; },
                               5s, 100ms));
    std::vector<RefusalLine> lines = RefusalLines(host.log(), kOtherAccount);
    ASSERT_EQ(lines.size(), 2u) << host.log();
    EXPECT_EQ(lines[1].count, 1);
    const int flood = Flood(kOtherAccount, 2500ms);
    EXPECT_GT(flood, 100);
    const auto counted = [&] {
      int sum = 0;
      for (const RefusalLine& l : RefusalLines(host.log(), kOtherAccount)) sum += l.count;
      return sum;
    };
    EXPECT_TRUE(rig::WaitUntil([&] { return counted() >= 7 + flood; }, 10s, 100ms))
        << counted() << " of " << 7 + flood;
    lines = RefusalLines(host.log(), kOtherAccount);
    EXPECT_EQ(counted(), 7 + flood);
    EXPECT_GE(lines.size(), 4u);
    for (size_t i = 1; i < lines.size(); ++i) {
      const int64_t apart = (lines[i].ms - lines[i - 1].ms + 86'400'000) % 86'400'000;
      EXPECT_GE(apart, 1000) << host.log();
    }

    host.WriteRequest("{\"protocol\":\"ssl\",\"server\":\"" + gw.host() +
                      "\",\"sessionCookie\":\"" + gw.LoginCookie() +
                      "\",\"routes\":[\"198.19.100.0/24\"],\"dnsServers\":[\"198.19.100.53\"]}");
    ASSERT_TRUE(host.WaitLog("Autotest concurrent apply x20 done, final default ok=1", 60s))
        << host.log();
    EXPECT_TRUE(Ping(rig::kInsideHost));
    EXPECT_NE(Routes(), routesBefore);
    running.Signal(SIGTERM);
    EXPECT_EQ(running.Wait(30s), 0) << ReadFile(host.dir() + "/host.out");
    EXPECT_EQ(Routes(), routesBefore);
    EXPECT_EQ(ReadFile("/etc/resolv.conf"), resolvBefore);
  }, Limit(150s)));
}

// A host started for the desktop user (as pkexec starts it) on a desktop of the test's own
// answers that user's unelevated launch, which cannot open the root-only lock file and finds
// the host by its socket: the window is restored and the launch shows its message. Another
// account's request changes nothing and leaves a line. The screen is kept in
// test-artifacts/host_accounts_already_running.png.
TEST(HostAccounts, OnlyRootAndTheDesktopUserRaiseTheRunningHost) {
  TBQ_REQUIRE_ROOT();
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb";
  rig::Netns ns("acca");
  HostInstall host(std::string(TBQ_BINARY_DIR) + "/tests/ui/host/tobrelquin_test_host");
  const std::string record = host.dir() + "/record";
  // The desktop user's session folder, as a login gives it.
  rig::TempDir session("accountsrun");
  ASSERT_EQ(chown(session.path().c_str(), kDesktopUser, kDesktopUser), 0);
  ASSERT_EQ(chmod(session.path().c_str(), 0700), 0);
  rig::TempDir screen("accountsfb");
  Xvfb x(screen.path());

  ASSERT_TRUE(rig::InNetns(ns, [&] {
    PrivateRunAndRoot();
    rig::Spawned running(
        {host.exe()},
        rig::TestEnvironmentWith(
            {"PKEXEC_UID=" + std::to_string(kDesktopUser), "QT_QPA_PLATFORM=xcb",
             "DISPLAY=" + x.display(), std::string("TBQ_TEST_LOCK_DIR=") + kLockFolder,
             "TBQ_TEST_MESSAGE_FILE=" + host.dir() + "/messages", "TBQ_TEST_RECORD=" + record,
             "TBQ_TESTAPP_RECORD=" + record, "TBQ_TESTAPP_MINIMIZE=1"}),
        host.dir() + "/host.out");
    auto recorded = [&](const std::string& line) {
      return ReadFile(record).find(line + "\n") != std::string::npos;
    };
    ASSERT_TRUE(rig::WaitUntil([&] { return recorded("minimized"); }, 20s))
        << ReadFile(host.dir() + "/host.out");

    EXPECT_EQ(ClosedAtOnce(kOtherAccount, 1), 1);
    EXPECT_TRUE(host.WaitLog("Host: activation refused for uid 1 (1 refused since the last line)",
                             5s))
        << host.log();
    EXPECT_FALSE(recorded("restored"));

    // The product, unelevated, as the desktop user would start it from the menu.
    rig::Spawned launch(As(kDesktopUser, {std::string(TBQ_BINARY_DIR) + "/tobrelquin"}),
                        {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "QT_QPA_PLATFORM=xcb",
                         "DISPLAY=" + x.display(), "XDG_RUNTIME_DIR=" + session.path()},
                        host.dir() + "/launch.out");
    EXPECT_TRUE(rig::WaitUntil([&] { return recorded("restored"); }, 10s))
        << ReadFile(host.dir() + "/launch.out") << host.log();
    // It tells the user in its message box and starts no instance of its own.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(launch.Running()) << ReadFile(host.dir() + "/launch.out");
    EXPECT_FALSE(std::filesystem::exists(session.path() + "/TobrelquinHostWindow"));
    const std::string artifacts = std::string(TBQ_BINARY_DIR) + "/test-artifacts";
    std::filesystem::create_directories(artifacts);
    EXPECT_TRUE(x.Save(artifacts + "/host_accounts_already_running.png"));
    EXPECT_TRUE(running.Running());
    running.Signal(SIGTERM);
    EXPECT_EQ(running.Wait(15s), 0);
  }, Limit(60s)));
}

}  // namespace
