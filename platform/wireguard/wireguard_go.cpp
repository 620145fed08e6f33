/*
 * Runs one wireguard-go process per network interface and configures it over that interface's Unix
 * socket. The driver either starts a process and waits for its socket to answer, or takes over the
 * one already serving it; both paths end in a GoAdapter holding the pid and the socket path.
 * Configuration and counters travel as text through UapiExchange, which opens a new connection per
 * request, while up and down go to the kernel by ioctl. Exited and Stop share the pid under a
 * mutex, and a pid of 0 means no process is left to signal.
 */
#include "platform/wireguard/wireguard_go.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/process/tied_child.h"
#include "platform/wireguard/uapi.h"
#include "platform/crypto/wipe.h"

namespace platform::wireguard {

namespace {

using platform::crypto::WipeSecret;
using Clock = std::chrono::steady_clock;

// Closes its descriptor on every way out of a scope. Copying is disabled because two owners would
// close the same number twice, and the second close could hit a descriptor opened in between.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Interface names end up in a path and an argument: keep them to what an interface may be.
bool ValidName(const std::string& name) {
  // IFNAMSIZ is 16 and counts the terminating null, so 15 characters pass and 16 do not. "." and
  // ".." consist of allowed characters and need their own test.
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Returns 0 with a connected descriptor that the caller must close, or an errno value with fd_out
// left as it was.
int ConnectUnix(const std::string& path, int* fd_out) {
  sockaddr_un addr{};
  // The null byte is copied too: with the 108 bytes of sun_path on Linux, a path of 107 characters
  // fits and one of 108 is refused.
  if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return e;
  }
  *fd_out = fd;
  return 0;
}

// Asks the kernel which process is listening at the other end. The result is 0 on failure, which
// both callers treat as no match.
pid_t PeerPid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return 0;
  return cred.pid;
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// Guards every signal we send to a process we did not start: the pid must still be the
// implementation's binary.
bool RunsBinary(pid_t pid, const std::string& binary) {
  char buf[PATH_MAX];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink writes no terminating null, so one byte of the buffer is kept for it.
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  buf[n] = 0;
  std::string real = RealPath(binary);
  return !real.empty() && real == buf;
}

// Signal 0 tests for existence without sending anything. EPERM means the process exists under
// another user, so only ESRCH counts as gone.
bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A get answer holds the private key: grow it by hand, wiping the buffer it leaves.
void AppendWiping(std::string* s, const char* data, size_t n) {
  // Left to itself, std::string would free the old buffer with the key still in it. With a full
  // capacity of 4096 and 100 bytes arriving, the new buffer gets max(8192, 4196) = 8192, so
  // doubling keeps the copies few.
  if (s->size() + n > s->capacity()) {
    std::string grown;
    grown.reserve(std::max(2 * s->capacity(), s->size() + n));
    grown.append(*s);
    WipeSecret(*s);
    s->swap(grown);
  }
  s->append(data, n);
}

// Owns the process for as long as the adapter lives: destroying the adapter ends it, whether it
// was started here or taken over. child_ decides how its end is noticed, by waitpid for our own
// child and through /proc for any other process.
class GoAdapter : public Adapter {
 public:
  GoAdapter(std::string name, unsigned ifindex, pid_t pid, bool child,
            const WireguardGoOptions& options)
      : name_(std::move(name)),
        ifindex_(ifindex),
        pid_(pid),
        child_(child),
        options_(options),
        socket_path_(options.socket_dir + "/" + name_ + ".sock") {}

  ~GoAdapter() override { Stop(); }

  bool Exited() override {
    std::lock_guard<std::mutex> lock(pid_mutex_);
    // When the socket is served from within this very process, pid_ is our own and is neither
    // polled here nor signalled in Stop.
    if (pid_ > 0 && pid_ != ::getpid()) {
      bool gone;
      if (child_) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        // waitpid gives 0 while the child runs and its pid once it has been reaped by this call.
        // ECHILD means there is no such child left to wait for.
        gone = r == pid_ || (r < 0 && errno == ECHILD);
      } else {
        // The binary is compared as well, since the pid may by now belong to another program.
        gone = ProcessGone(pid_) || !RunsBinary(pid_, options_.binary);
      }
      if (gone) {
        // The kernel may reuse the number from here on, so it is forgotten and Stop has nothing to
        // signal.
        pid_ = 0;
        exited_ = true;
      }
    }
    return exited_;
  }

  uint64_t GetAdapterLuid() override { return ifindex_; }

  // Its output is not read: it goes to /dev/null (see CreateAdapter).
  void SetAdapterLogging(bool) override {}

  SysError SetAdapterState(bool up) override {
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0) return MakeSysError(errno);
    ifreq ifr{};
    // ValidName keeps the name shorter than the field, and the zeroed struct supplies the
    // terminating null.
    std::memcpy(ifr.ifr_name, name_.c_str(), name_.size());
    // SIOCSIFFLAGS writes the whole set of flags, so they are read first and only IFF_UP is
    // changed.
    if (::ioctl(s.fd, SIOCGIFFLAGS, &ifr) != 0) return MakeSysError(errno);
    if (up) {
      ifr.ifr_flags |= IFF_UP;
    } else {
      ifr.ifr_flags &= ~IFF_UP;
    }
    if (::ioctl(s.fd, SIOCSIFFLAGS, &ifr) != 0) return MakeSysError(errno);
    return {};
  }

  // Failures are told apart by origin: the transport's own error, EPROTO for an answer that does
  // not parse, and otherwise the number the process reported. The answer is wiped before the first
  // return, so no path skips it.
  SysError GetConfiguration(InterfaceStats* stats) override {
    std::string answer;
    SysError e = UapiExchange(socket_path_, std::string(kGetRequest), options_.io_timeout_ms,
                              &answer);
    int errnum = 0;
    bool parsed = e.ok() && ParseGetAnswer(answer, stats, &errnum);
    WipeSecret(answer);  // holds the private key
    if (!e.ok()) return e;
    if (!parsed) return MakeSysError(EPROTO);
    // The sign is dropped: a reported -22 becomes 22, which is EINVAL.
    return MakeSysError(std::abs(errnum));
  }

  SysError SetConfiguration(const InterfaceConfig& config) override {
    std::vector<Key> current;
    bool known = false;
    if (config.replace_peers) {
      InterfaceStats stats;
      // If the current peers cannot be read, null is passed on below. An empty list would instead
      // claim that the device has no peers.
      known = GetConfiguration(&stats).ok();
      for (const PeerStats& p : stats.peers) current.push_back(p.public_key);
    }
    std::string request, reason;
    if (!BuildSetRequest(config, &request, &reason, known ? &current : nullptr)) {
      return MakeSysError(EINVAL);
    }
    std::string answer;
    SysError e = UapiExchange(socket_path_, request, options_.io_timeout_ms, &answer);
    WipeSecret(request);
    int errnum = 0;
    bool parsed = e.ok() && ParseErrno(answer, &errnum);
    WipeSecret(answer);
    if (!e.ok()) return e;
    if (!parsed) return MakeSysError(EPROTO);
    return MakeSysError(std::abs(errnum));
  }

 private:
  // The process ends and its tun device with it. A process we started is reaped here, from
  // whichever thread closes the adapter.
  void Stop() {
    // Held for the whole wait, so a concurrent Exited blocks until the process has ended or been
    // killed.
    std::lock_guard<std::mutex> lock(pid_mutex_);
    if (pid_ <= 0 || pid_ == ::getpid()) return;
    const auto deadline = Clock::now() + std::chrono::milliseconds(options_.stop_timeout_ms);
    if (child_) {
      ::kill(pid_, SIGTERM);
      // Polls every 10 ms until the child is reaped. Until then its pid cannot be reused, so the
      // SIGKILL after the deadline needs no check of the binary, and the blocking waitpid leaves
      // no zombie.
      for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno == ECHILD)) break;
        if (Clock::now() >= deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else if (RunsBinary(pid_, options_.binary)) {
      ::kill(pid_, SIGTERM);
      // We cannot reap this process, so each round checks again that the pid still runs the
      // binary. The loop ends when it does not, before SIGKILL could reach another program.
      while (!ProcessGone(pid_) && RunsBinary(pid_, options_.binary)) {
        if (Clock::now() >= deadline) {
          ::kill(pid_, SIGKILL);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    pid_ = 0;
  }

  // Must stay declared before socket_path_, which is built from it: the constructor's own
  // parameter has been moved from by then.
  std::string name_;
  unsigned ifindex_;
  std::mutex pid_mutex_;
  pid_t pid_;  // 0 once ended (reaped, for a child)
  bool exited_ = false;
  bool child_;
  WireguardGoOptions options_;
  std::string socket_path_;
};

}  // namespace

// Sends one request and collects the answer up to its empty line. After a failure `answer` may
// hold part of the text, private key included, so callers wipe it in either case.
SysError UapiExchange(const std::string& socket_path, const std::string& request, int timeout_ms,
                      std::string* answer) {
  answer->clear();
  int raw = -1;
  if (int e = ConnectUnix(socket_path, &raw)) return MakeSysError(e);
  Fd s(raw);
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  for (size_t off = 0; off < request.size();) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // host. A send may take only part of the data, hence the offset.
    ssize_t n = ::send(s.fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakeSysError(errno == EAGAIN ? ETIMEDOUT : errno);
    }
    off += size_t(n);
  }
  // Every answer ends with an empty line.
  char buf[4096];
  // Tests the end of the collected text, not of each piece, because the two newlines may arrive in
  // separate receives.
  while (answer->size() < 2 || answer->compare(answer->size() - 2, 2, "\n\n") != 0) {
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // An expired socket timeout shows up as EAGAIN. Zero bytes mean the peer closed before the
      // empty line, so the answer is incomplete.
      int e = n < 0 ? (errno == EAGAIN ? ETIMEDOUT : errno) : ECONNRESET;
      WipeSecret(buf);
      return MakeSysError(e);
    }
    AppendWiping(answer, buf, size_t(n));
    // Stops at 16 MiB, so a peer that never sends the empty line cannot fill the memory.
    if (answer->size() > (1u << 24)) return MakeSysError(EMSGSIZE);
  }
  WipeSecret(buf);
  return {};
}

WireguardGoDriver::WireguardGoDriver(WireguardGoOptions options) : options_(std::move(options)) {}

bool WireguardGoDriver::Load(SysError* error) {
  struct stat st{};
  if (::stat(options_.binary.c_str(), &st) != 0) {
    *error = MakeSysError(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode) || ::access(options_.binary.c_str(), X_OK) != 0) {
    *error = MakeSysError(EACCES);
    return false;
  }
  // We run it with our privileges: refuse a binary that someone else could have replaced.
  if (::geteuid() == 0 && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    *error = MakeSysError(EPERM);
    return false;
  }
  return true;
}

std::unique_ptr<Adapter> WireguardGoDriver::OpenAdapter(const std::string& name, SysError* error) {
  if (!ValidName(name)) {
    *error = MakeSysError(EINVAL);
    return nullptr;
  }
  int raw = -1;
  if (int e = ConnectUnix(options_.socket_dir + "/" + name + ".sock", &raw)) {
    *error = MakeSysError(e);
    return nullptr;
  }
  Fd s(raw);
  // The connection serves only to learn who is listening; it closes on return, and the adapter
  // connects anew for each request.
  pid_t pid = PeerPid(s.fd);
  unsigned ifindex = if_nametoindex(name.c_str());
  // The socket folder is shared by every network namespace: only an adapter whose interface
  // is here, served by the implementation's own binary, is ours to take over.
  if (ifindex == 0 || pid <= 0 || !RunsBinary(pid, options_.binary)) {
    *error = MakeSysError(ENOENT);
    return nullptr;
  }
  return std::make_unique<GoAdapter>(name, ifindex, pid, false, options_);
}

std::unique_ptr<Adapter> WireguardGoDriver::CreateAdapter(const std::string& name,
                                                          const std::string& /*tunnel_type*/,
                                                          SysError* error) {
  if (!ValidName(name)) {
    *error = MakeSysError(EINVAL);
    return nullptr;
  }
  // Tied to the host: a killed host takes wireguard-go, and with it the adapter and its
  // routes, along instead of leaving a tunnel nobody manages.
  int spawnError = 0;
  // -f keeps wireguard-go in the foreground. Otherwise it would move to a background process and
  // this pid would be that of a parent that exits.
  pid_t pid = platform::process::SpawnTiedChild(options_.binary, {"wireguard-go", "-f", name},
                                                &spawnError);
  if (pid <= 0) {
    *error = MakeSysError(spawnError ? spawnError : EAGAIN);
    return nullptr;
  }
  // The reaper's destructor runs Stop before the lambda returns, so the process has ended when the
  // caller sees the error.
  auto give_up = [&](int e) -> std::unique_ptr<Adapter> {
    *error = MakeSysError(e);
    // Hand the process to an adapter object only to end and reap it.
    GoAdapter reaper(name, 0, pid, true, options_);
    return nullptr;
  };
  const std::string path = options_.socket_dir + "/" + name + ".sock";
  const auto deadline = Clock::now() + std::chrono::milliseconds(options_.start_timeout_ms);
  for (;;) {
    int status = 0;
    // This call has already reaped the child, so it returns directly rather than through give_up.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // It could not make the device or its socket (no rights, a name in use).
      *error = MakeSysError(::geteuid() == 0 ? EBUSY : EPERM);
      return nullptr;
    }
    int raw = -1;
    // A missing or refusing socket only means that the process is not ready yet; it is tried again
    // every 20 ms until the deadline.
    if (ConnectUnix(path, &raw) == 0) {
      Fd s(raw);
      unsigned ifindex = if_nametoindex(name.c_str());
      // Another process may be serving a socket of the same name, so only one served by our own
      // child counts.
      if (PeerPid(s.fd) == pid && ifindex != 0) {
        return std::make_unique<GoAdapter>(name, ifindex, pid, true, options_);
      }
    }
    if (Clock::now() >= deadline) return give_up(ETIMEDOUT);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace platform::wireguard
