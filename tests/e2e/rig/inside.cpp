// Entering a namespace, peers started inside one, and test code run inside one.
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "rig/rig.h"
#include "rig/rig_internal.h"

namespace fs = std::filesystem;

namespace rig {

namespace {

// Moves a process into a named network namespace with mounts of its own, and uses that in two
// kinds of forked children. A Peer execs a program there and keeps its pid, log and exit status;
// RunInNetns runs a C++ body there and gets its failures and notes back as frames over a pipe.
// Both put the child in its own process group, so that one signal also reaches what the child
// started.
std::string Errno(const std::string& what) { return what + ": " + strerror(errno); }

// In a RunInNetns child: the pipe to the parent.
int g_report_fd = -1;
std::mutex g_report_mutex;

// A frame is one kind byte, a 4-byte length in native order and the text: 'N' with "abc" takes 8
// bytes. The lock keeps frames from different threads whole, since a long one may need several
// writes.
void SendFrame(char kind, const std::string& text) {
  std::lock_guard<std::mutex> lock(g_report_mutex);
  std::string frame(1, kind);
  uint32_t n = static_cast<uint32_t>(text.size());
  frame.append(reinterpret_cast<const char*>(&n), sizeof n);
  frame += text;
  const char* p = frame.data();
  size_t left = frame.size();
  while (left > 0) {
    ssize_t w = write(g_report_fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

void ReadAvailable(int fd, std::string* buf, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return;
  char tmp[4096];
  ssize_t n = read(fd, tmp, sizeof tmp);
  if (n > 0) buf->append(tmp, static_cast<size_t>(n));
}

void Drain(int fd, std::string* buf) {
  // Non-blocking, so the loop ends once the pipe is empty even if some process still holds the
  // write end open.
  fcntl(fd, F_SETFL, O_NONBLOCK);
  char tmp[4096];
  ssize_t n;
  while ((n = read(fd, tmp, sizeof tmp)) > 0) buf->append(tmp, static_cast<size_t>(n));
}

std::atomic<int> g_peer_counter{0};

}  // namespace

void EnterNetns(const std::string& name, const EnterOptions& opt) {
  int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw RigError(Errno("open /run/netns/" + name));
  int rc = setns(fd, CLONE_NEWNET);
  close(fd);
  if (rc != 0) throw RigError(Errno("setns " + name));
  // Without a mount namespace of its own, the process would make the mounts below on the machine
  // itself.
  if (unshare(CLONE_NEWNS) != 0) throw RigError(Errno("unshare(CLONE_NEWNS)"));
  // Nothing mounted here may leak back to the machine.
  if (mount("none", "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
    throw RigError(Errno("mount --make-rslave /"));
  }
  // /sys/class/net should show this namespace's links.
  if (umount2("/sys", MNT_DETACH) == 0) mount(name.c_str(), "/sys", "sysfs", 0, nullptr);
  // Each top-level entry covers its namesake in /etc, which must already exist as a mount target.
  // A folder hides the whole original: an "ssl" entry replaces all of /etc/ssl. A missing
  // /etc/netns folder only sets ec, and nothing is bound.
  if (opt.bind_etc) {
    std::error_code ec;
    for (auto it = fs::directory_iterator("/etc/netns/" + name, ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string target = "/etc/" + it->path().filename().string();
      if (mount(it->path().c_str(), target.c_str(), "none", MS_BIND, nullptr) != 0) {
        throw RigError(Errno("bind " + it->path().string() + " over " + target));
      }
    }
  }
  if (opt.private_wireguard_run) {
    std::error_code ec;
    fs::create_directories("/var/run/wireguard", ec);
    if (mount("tmpfs", "/var/run/wireguard", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
      throw RigError(Errno("mount tmpfs /var/run/wireguard"));
    }
  }
}

// --- Peer -------------------------------------------------------------------------------

Peer::Peer(const Netns& ns, std::vector<std::string> argv, PeerOptions opt) {
  if (argv.empty()) throw RigError("Peer: empty argv");
  log_path_ = opt.log_path;
  if (log_path_.empty()) {
    log_path_ = LogDir() + "/" + fs::path(argv[0]).filename().string() + "-" +
                std::to_string(getpid()) + "-" + std::to_string(g_peer_counter++) + ".log";
  }
  int log = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) throw RigError(Errno("open " + log_path_));
  // Tells the parent how the start went. A successful exec closes the write end through O_CLOEXEC,
  // so the parent reads end-of-file and no text; a failure before or at the exec arrives as its
  // message.
  int errpipe[2];
  if (pipe2(errpipe, O_CLOEXEC) != 0) {
    close(log);
    throw RigError(Errno("pipe"));
  }
  std::vector<char*> args = ArgvPointers(argv);
  EnterOptions enter{opt.bind_etc, opt.private_wireguard_run};
  // Empties stdio buffers before the fork, or parent and child could both print the same pending
  // text.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(log);
    close(errpipe[0]);
    close(errpipe[1]);
    throw RigError(Errno("fork"));
  }
  if (pid == 0) {
    // Set here and again in the parent, so the group exists before either side goes on, whichever
    // runs first.
    setpgid(0, 0);
    close(errpipe[0]);
    std::string err;
    try {
      EnterNetns(ns.name(), enter);
    } catch (const std::exception& e) {
      err = e.what();
    }
    if (err.empty()) {
      int devnull = open("/dev/null", O_RDONLY);
      if (devnull >= 0) dup2(devnull, 0);
      // Descriptors made by dup2 lack close-on-exec, so the log stays open as the program's output
      // while the original descriptor closes.
      dup2(log, 1);
      dup2(log, 2);
      if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) err = Errno("chdir " + opt.cwd);
    }
    if (err.empty()) {
      // putenv keeps the pointer, not a copy; opt.env outlives the exec, so the strings stay
      // valid.
      for (std::string& e : opt.env) putenv(e.data());
      execvp(args[0], args.data());
      err = Errno(std::string("exec ") + args[0]);
    }
    ssize_t ignored = write(errpipe[1], err.data(), err.size());
    (void)ignored;
    // _exit skips the exit handlers and static destructors inherited from the parent.
    _exit(127);
  }
  setpgid(pid, pid);
  close(log);
  close(errpipe[1]);
  std::string err;
  char buf[512];
  ssize_t n;
  while ((n = read(errpipe[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
  close(errpipe[0]);
  // Set before the error check so that Stop can reap the child; a throwing constructor runs no
  // destructor.
  pid_ = pid;
  if (!err.empty()) {
    Stop(0ms);
    throw RigError("peer " + argv[0] + " did not start: " + err);
  }
}

Peer::~Peer() { Stop(); }

// Also reaps: the first call after the exit stores the status and clears pid_, so later calls
// never signal a pid the system may have reused.
bool Peer::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t w = waitpid(pid_, &status, WNOHANG);
  if (w == pid_) {
    status_ = DecodeStatus(status);
    kill(-pid_, SIGKILL);  // whatever the peer left in its group
    pid_ = -1;
    return false;
  }
  return true;
}

// Sends SIGTERM to the group, then SIGKILL if the peer itself outlasts the grace period. Calling
// it again is harmless and returns the stored status.
int Peer::Stop(Millis grace) {
  if (!Running()) return status_;
  kill(-pid_, SIGTERM);
  if (!WaitUntil([&] { return !Running(); }, grace, 20ms)) {
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = DecodeStatus(status);
    pid_ = -1;
  }
  return status_;
}

std::string Peer::Log() const {
  std::ifstream f(log_path_, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool WaitTcpPort(const Netns& ns, uint16_t port, Millis limit) {
  // Looks for a listening socket in the namespace without connecting, so the peer sees no probe
  // connection. The -H flag drops the header, so any output means a match.
  const std::string cmd = "ss -Hltn 'sport = :" + std::to_string(port) + "'";
  return WaitUntil([&] { CmdResult r = ns.Sh(cmd, 5s); return r.ok() && !r.output.empty(); },
                   limit, 100ms);
}

bool WaitUdpPort(const Netns& ns, uint16_t port, Millis limit) {
  const std::string cmd = "ss -Hlun 'sport = :" + std::to_string(port) + "'";
  return WaitUntil([&] { CmdResult r = ns.Sh(cmd, 5s); return r.ok() && !r.output.empty(); },
                   limit, 100ms);
}

// --- Test code inside a namespace ---------------------------------------------------------

void Note(const std::string& text) {
  if (g_report_fd >= 0) SendFrame('N', text);
  else printf("%s\n", text.c_str());
}

std::string ChildResult::Summary() const {
  std::string s;
  if (timed_out) s += "timed out in the namespace\n";
  else if (!ok) s += "child exit code " + std::to_string(exit_code) + "\n";
  for (const auto& f : failures) s += f + "\n";
  for (const auto& n : notes) s += "note: " + n + "\n";
  return s;
}

// Forks, runs the body in the child and collects its frames until it exits or the limit passes.
// The body works on a copy of the caller's memory, so changes to captured variables do not come
// back; only failures, notes and the exit code do.
ChildResult RunInNetns(const Netns& ns, const std::function<void()>& body, InNetnsOptions opt) {
  ChildResult res;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw RigError(Errno("pipe"));
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    throw RigError(Errno("fork"));
  }
  if (pid == 0) {
    setpgid(0, 0);
    close(fds[0]);
    g_report_fd = fds[1];
    int code = 0;
    try {
      EnterNetns(ns.name(), opt.enter);
      ::testing::TestPartResultArray results;
      {
        // Catches assertions of every thread, those the code under test starts included.
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        try {
          body();
        } catch (const std::exception& e) {
          // Sent at once, while assertion failures wait until the reporter is gone; an exception
          // is therefore listed before the assertions that preceded it.
          SendFrame('F', std::string("exception: ") + e.what());
          code = 1;
        } catch (...) {
          SendFrame('F', "unknown exception");
          code = 1;
        }
      }
      for (int i = 0; i < results.size(); ++i) {
        const ::testing::TestPartResult& r = results.GetTestPartResult(i);
        if (!r.failed()) continue;
        std::string where = r.file_name() ? std::string(r.file_name()) + ":" +
                                                std::to_string(r.line_number()) + ": "
                                          : std::string();
        SendFrame('F', where + r.message());
        code = 1;
      }
    } catch (const std::exception& e) {
      SendFrame('F', std::string("rig: ") + e.what());
      code = 1;
    }
    fflush(nullptr);
    _exit(code);
  }
  setpgid(pid, pid);
  close(fds[1]);
  std::string buf;
  const auto deadline = std::chrono::steady_clock::now() + opt.limit;
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      res.exit_code = DecodeStatus(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      res.timed_out = true;
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    // Reading while waiting keeps a child with much to report from blocking on a full pipe; the 20
    // ms timeout also paces the exit check.
    ReadAvailable(fds[0], &buf, 20);
  }
  kill(-pid, SIGKILL);  // threads are gone with the child; processes it started are not
  // Picks up frames written between the last read and the child's end.
  Drain(fds[0], &buf);
  close(fds[0]);

  size_t at = 0;
  // Five bytes are the kind and the length. An incomplete last frame, as from a child killed in
  // mid-write, is dropped. memcpy is used because the length may be unaligned.
  while (buf.size() - at >= 5) {
    char kind = buf[at];
    uint32_t n;
    memcpy(&n, buf.data() + at + 1, sizeof n);
    if (buf.size() - at - 5 < n) break;
    std::string text = buf.substr(at + 5, n);
    (kind == 'N' ? res.notes : res.failures).push_back(std::move(text));
    at += 5 + n;
  }
  res.ok = !res.timed_out && res.exit_code == 0 && res.failures.empty();
  // Gives a reason when the child died without reporting one: exit code 139 becomes signal 11.
  if (!res.ok && !res.timed_out && res.exit_code > 128 && res.failures.empty()) {
    res.failures.push_back("child killed by signal " + std::to_string(res.exit_code - 128));
  }
  return res;
}

::testing::AssertionResult InNetns(const Netns& ns, const std::function<void()>& body,
                                   InNetnsOptions opt) {
  ChildResult r = RunInNetns(ns, body, opt);
  if (r.ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "in " << ns.name() << ":\n" << r.Summary();
}

}  // namespace rig
