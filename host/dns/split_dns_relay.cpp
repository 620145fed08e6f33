/*
 * Runs a UDP listener on one thread and takes it through start, reconfiguration, stop and
 * hand-over. Start stores the routes and servers, looks up the physical uplink, binds a socket,
 * starts ThreadMain and then schedules the DNS redirection; ThreadMain passes each datagram of
 * usable size to HandleQuery. Stop and HandOver both set stop_ and close the socket, but only Stop
 * also calls ClearOsDns. sock_mutex_ guards the descriptor, config_mutex_ the routes and servers,
 * and cache_mutex_ the verdicts; here they are taken one after another, not nested.
 */
#include "host/dns/split_dns_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "host/debug_log.h"
#include "host/dns/dns_message.h"
#include "platform/sys_error.h"

namespace {
// The tunnel's DNS servers, or the public ones when the tunnel names none.
std::vector<std::string> TunnelDnsOrDefault(const std::vector<std::string>& servers) {
  return servers.empty() ? std::vector<std::string>{"8.8.8.8", "1.1.1.1"} : servers;
}
}  // namespace

SplitDnsRelay::SplitDnsRelay() : SplitDnsRelay(Deps{}) {}

SplitDnsRelay::SplitDnsRelay(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.clock) deps_.clock = platform::clock::SharedSystemMonotonic();
  if (!deps_.findUplink) deps_.findUplink = FindPhysicalUplink;
  // A limit of 0 or less becomes 1, so at least one query can be worked.
  if (deps_.maxQueriesInFlight < 1) deps_.maxQueriesInFlight = 1;
  domestic_resolvers_ = deps_.domesticResolvers;
}

// The last share may be the one held by the listener thread's own lambda, so this can run on that
// thread, where a join would fail. Destroying a std::thread that is still joinable ends the
// process, hence the detach.
SplitDnsRelay::~SplitDnsRelay() {
  // Only reached once no thread holds a share; the listener thread has ended by then.
  if (listener_thread_.joinable()) listener_thread_.detach();
  if (listener_ >= 0) close(listener_);
}

void SplitDnsRelay::Log(const std::string& line) const {
  if (deps_.log) {
    deps_.log(line);
  } else {
    DebugLog(line);
  }
}

// The four values are loaded one by one, so while queries run they need not belong to the same
// moment.
SplitDnsRelay::Counters SplitDnsRelay::counters() const {
  return {accepted_.load(), domestic_replies_.load(), tunnel_replies_.load(), drops_.load()};
}

// Closes the socket under sock_mutex_, the lock ThreadMain holds while it receives, so the
// descriptor can't vanish in the middle of a recvfrom. The join comes after the lock is released
// because the thread needs that lock to see that listener_ is -1. Without an open socket or a
// thread this does nothing.
void SplitDnsRelay::CloseListener() {
  {
    std::lock_guard<std::mutex> lock(sock_mutex_);
    if (listener_ >= 0) {
      close(listener_);
      listener_ = -1;
    }
    bound_address_.clear();
  }
  if (listener_thread_.joinable()) {
    // A thread can't join itself, so a call from the listener thread lets go of the handle
    // instead.
    if (listener_thread_.get_id() == std::this_thread::get_id()) {
      listener_thread_.detach();
    } else {
      listener_thread_.join();
    }
  }
}

bool SplitDnsRelay::Start(const std::vector<std::string>& tunnelDns,
                          const std::vector<std::string>& cidrs, const std::string& adapterName,
                          const std::string& tunnelAddress, std::string* err) {
  stop_.exchange(true);
  ++install_generation_;
  // The earlier listener thread is joined before a new socket is stored in listener_, or it could
  // go on reading from the new one.
  CloseListener();
  running_ = false;
  stop_ = false;

  std::vector<Cidr> parsed = ParseCidrs(cidrs);
  std::string firstDns;
  size_t cidrCount = 0;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    tunnel_dns_ = TunnelDnsOrDefault(tunnelDns);
    tunnel_cidrs_ = std::move(parsed);
    tunnel_address_ = tunnelAddress;
    tunnel_if_index_ = 0;
    // Copied under the lock for the log line further down. front() has an element because
    // TunnelDnsOrDefault fills an empty list.
    firstDns = tunnel_dns_.front();
    cidrCount = tunnel_cidrs_.size();
  }
  {
    std::lock_guard<std::mutex> lock(os_dns_mutex_);
    adapter_name_ = adapterName.empty() ? "DravikSSL" : adapterName;
  }

  std::string bindErr;
  // Failure here doesn't stop the start: physical_bind_ stays empty and the log line below shows
  // phys=-.
  if (!ResolvePhysicalBind(&bindErr)) {
    Log("SplitDns ResolvePhysicalBind failed; domestic may be unbound");
  }
  if (!OpenListener(err)) return false;

  stop_ = false;
  running_ = true;
  try {
    listener_thread_ = std::thread([self = shared_from_this()] { self->ThreadMain(); });
  } catch (const std::system_error&) {
    running_ = false;
    // No thread exists yet, so this only closes the socket and gives the port back.
    CloseListener();
    if (err) *err = "SplitDns listener thread could not be started";
    return false;
  }
  std::string phys;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    phys = physical_bind_.empty() ? "-" : physical_bind_;
  }
  Log("SplitDns listener started (DNS redirect deferred) cidrs=" + std::to_string(cidrCount) +
      " tunDns=" + LogSafeName(firstDns) + " phys=" + phys + " listen=" + listen_address());
  // Comes last, when the socket is bound and its thread started, so the system isn't pointed at an
  // address where nobody listens.
  ScheduleBackgroundDnsRedirectInstall();
  return true;
}

// Cached verdicts were judged against the old routes, so a changed list empties the cache. The
// comparison goes by order too: the same routes in another order count as a change.
void SplitDnsRelay::UpdateCidrs(const std::vector<std::string>& cidrs) {
  std::vector<Cidr> parsed = ParseCidrs(cidrs);
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    if (parsed == tunnel_cidrs_) return;
    tunnel_cidrs_ = std::move(parsed);
  }
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    verdicts_.clear();
  }
  // Counts the texts passed in, while Start logs the routes that parsed: one good and one
  // unreadable text give n=2 here and cidrs=1 there.
  Log("SplitDns UpdateCidrs n=" + std::to_string(cidrs.size()));
}

void SplitDnsRelay::UpdateTunnelDns(const std::vector<std::string>& servers) {
  // An applied empty list means what it means to Start, not "keep the connect's servers".
  std::vector<std::string> next = TunnelDnsOrDefault(servers);
  std::lock_guard<std::mutex> lock(config_mutex_);
  if (next == tunnel_dns_) return;
  tunnel_dns_ = std::move(next);
  Log("SplitDns UpdateTunnelDns n=" + std::to_string(tunnel_dns_.size()) + " first=" +
      LogSafeName(tunnel_dns_.front()));
}

void SplitDnsRelay::Stop() {
  // Only the first call after a Start does the work. After a successful HandOver stop_ is already
  // set, so a later Stop returns here and leaves the DNS that `apply` set alone.
  if (stop_.exchange(true)) return;
  ++install_generation_;
  CloseListener();
  running_ = false;
  ClearOsDns(nullptr);
  std::lock_guard<std::mutex> lock(cache_mutex_);
  verdicts_.clear();
  const Counters c = counters();
  Log("SplitDns stopped q=" + std::to_string(c.accepted) + " dom=" + std::to_string(c.domestic) +
      " tun=" + std::to_string(c.tunnel) + " drop=" + std::to_string(c.drops));
}

// Switches the system's DNS first and keeps the listener running while queries drain, for at most
// kDropMs: at clock 10000 the deadline is 12000, and in_flight_ is looked at about every 5 ms.
bool SplitDnsRelay::HandOver(const std::function<bool()>& apply) {
  if (stop_ || !running_ || !ApplyInPlaceOfRedirect(apply)) return false;
  // Lookups now go to the new servers; the ones the relay took before still get its answer.
  const int64_t deadline = deps_.clock->NowMs() + kDropMs;
  while (in_flight_->load() > 0 && deps_.clock->NowMs() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A Stop made during the wait has taken over the closing; the result is still true because apply
  // succeeded.
  if (stop_.exchange(true)) return true;
  CloseListener();
  running_ = false;
  {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    verdicts_.clear();
  }
  const Counters c = counters();
  Log("SplitDns handed over q=" + std::to_string(c.accepted) + " dom=" +
      std::to_string(c.domestic) + " tun=" + std::to_string(c.tunnel) + " drop=" +
      std::to_string(c.drops));
  return true;
}

// Clears the old address and index first, so a failed lookup leaves none from an earlier network
// behind. The lookup runs without config_mutex_, so other users of the configuration don't wait
// for it.
bool SplitDnsRelay::ResolvePhysicalBind(std::string* err) {
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    physical_bind_.clear();
    physical_if_index_ = 0;
  }
  PhysicalUplink up;
  if (!deps_.findUplink(&up, err)) return false;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    physical_bind_ = up.address;
    physical_if_index_ = up.ifIndex;
  }
  Log("SplitDns physical bind " + up.address + " ifIndex=" + std::to_string(up.ifIndex) + " (" +
      up.name + ")");
  return true;
}

namespace {

// A UDP socket bound to address:port with no option that would let it share the port, so a
// port another program holds fails with EADDRINUSE. -1 with `*errnum` on failure; `*created`
// tells a failed bind from a failed socket().
int BindUdp(const std::string& address, uint16_t port, bool* created, int* errnum) {
  *created = false;
  // Non-blocking because poll may report a datagram that recvfrom then doesn't find; a blocking
  // receive would keep sock_mutex_ and hold up CloseListener.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) {
    *errnum = errno;
    return -1;
  }
  *created = true;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // Text that isn't an IPv4 address is reported like a failed bind, so OpenListener goes on to the
  // next address.
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    close(fd);
    *errnum = EADDRNOTAVAIL;
    return -1;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    *errnum = errno;
    // errno is saved before this call, since close may overwrite it.
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string SplitDnsRelay::listen_address() const {
  std::lock_guard<std::mutex> lock(sock_mutex_);
  return bound_address_;
}

bool SplitDnsRelay::OpenListener(std::string* err) {
  const std::string port = std::to_string(deps_.listenPort);
  // No SO_REUSEADDR: on Linux it would let two UDP sockets share the port, and the relay must
  // own its port or take the next address. A program on 0.0.0.0:53 holds every address's.
  std::string failed;
  int lastErrno = 0;
  bool allInUse = true;
  for (const std::string& address : deps_.listenAddresses) {
    bool created = false;
    int e = 0;
    const int fd = BindUdp(address, deps_.listenPort, &created, &e);
    // Without a socket the address doesn't matter, so the remaining ones aren't tried.
    if (!created) {
      if (err) *err = "SplitDns socket() failed";
      return false;
    }
    if (fd >= 0) {
      sockaddr_in sa{};
      socklen_t slen = sizeof sa;
      // Asks for the port really bound: with listenPort 0 the kernel has picked one.
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &slen);
      if (!failed.empty()) {
        Log("SplitDns " + failed + "; listening on " + address + ":" +
            std::to_string(ntohs(sa.sin_port)) + " instead");
      }
      std::lock_guard<std::mutex> lock(sock_mutex_);
      listener_ = fd;
      bound_port_ = ntohs(sa.sin_port);
      bound_address_ = address;
      return true;
    }
    failed += (failed.empty() ? "bind " : ", bind ") + address + ":" + port + " failed " +
              std::to_string(platform::WinErrorFromErrno(e, platform::ErrorDomain::kSocket));
    lastErrno = e;
    // Stays true only while each failure so far is EADDRINUSE; one other error makes the final
    // message give the last errno's text instead.
    allInUse = allInUse && e == EADDRINUSE;
  }
  if (!err) return false;
  if (failed.empty()) {
    *err = "SplitDns bind failed: no listen address";
  } else if (allInUse) {
    *err = "SplitDns " + failed + ": port " + port +
           " is already in use by another program on every address the relay may take (a "
           "local DNS server on all addresses?)";
  } else {
    *err = "SplitDns " + failed + ": " + platform::ErrnoText(lastErrno);
  }
  return false;
}

// Copies the descriptor under the lock but polls without it, so CloseListener needn't wait for
// poll. HandleQuery also runs outside the lock, on this thread, so the next datagram waits until
// it returns.
void SplitDnsRelay::ThreadMain() {
  uint8_t buf[4096];
  for (;;) {
    int fd;
    {
      std::lock_guard<std::mutex> lock(sock_mutex_);
      fd = listener_;
    }
    if (stop_ || fd < 0) break;
    pollfd pfd{fd, POLLIN, 0};
    // A timeout or a poll error leads back to the checks above, so a quiet listener looks at stop_
    // about every 200 ms. That also bounds how long a join waits for an idle thread.
    if (poll(&pfd, 1, 200) <= 0) continue;
    ssize_t n;
    int e = 0;
    sockaddr_in from{};
    {
      std::lock_guard<std::mutex> lock(sock_mutex_);
      // The socket may have been closed during the poll, and its number reused by another file;
      // listener_ is therefore read again and used in place of fd.
      if (listener_ < 0) break;
      socklen_t flen = sizeof from;
      n = recvfrom(listener_, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                   &flen);
      // Copied at once, before later calls can change errno. It means something only when n is
      // negative.
      e = errno;
    }
    if (n >= 0) {
      // MSG_TRUNC gives the datagram's real length: one above the buffer is lost.
      if (n >= static_cast<ssize_t>(kDnsHeaderSize) && n <= static_cast<ssize_t>(sizeof buf)) {
        HandleQuery(buf, static_cast<size_t>(n), from);
      }
      continue;
    }
    // These concern one receive or an earlier datagram, not the socket itself, so listening goes
    // on; any other error ends the thread.
    if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == EMSGSIZE || e == ENETRESET ||
        e == ECONNRESET || e == ETIMEDOUT || e == ECONNREFUSED) {
      continue;
    }
    Log("SplitDns ThreadMain recv err wsa=" +
        std::to_string(platform::WinErrorFromErrno(e, platform::ErrorDomain::kSocket)));
    break;
  }
  // stop=0 means the loop ended on a closed socket or a receive error without stop_ being set.
  Log(std::string("SplitDns ThreadMain exit stop=") + (stop_ ? "1" : "0"));
}
