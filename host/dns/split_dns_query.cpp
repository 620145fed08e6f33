// One query: forwarded unchanged to both sides, answered with the side the rules choose.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "host/dns/dns_message.h"
#include "host/dns/split_dns_relay.h"
#include "platform/sys_error.h"

namespace {

constexpr size_t kReplyBuffer = 4096;
constexpr int kReceiveSliceMs = 100;
constexpr size_t kVerdictCap = 4096;

std::string SockErr(int e) {
  return std::to_string(platform::WinErrorFromErrno(e, platform::ErrorDomain::kSocket));
}

bool BindTo(int fd, const std::string& address) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return false;
  return bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

// The option takes the index in network byte order, and 0 removes an earlier choice, which
// QueryTunnel relies on for its retry.
void SetUnicastIf(int fd, uint32_t ifIndex) {
  const uint32_t v = htonl(ifIndex);
  setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &v, sizeof v);
}

}  // namespace

// The state that a query's worker threads and timer share through shared_ptr. The const members
// may be read without a lock; mu guards the replies and the flags declared after it.
struct SplitDnsRelay::Pending {
  Pending(const sockaddr_in& from, DnsQuestion q, int64_t now,
          std::shared_ptr<std::atomic<int>> inFlight)
      : client(from), qname(std::move(q.qname)), qtype(q.qtype), arrival(now),
        in_flight(std::move(inFlight)) {}
  ~Pending() { ReleaseSlot(); }

  // The query stops counting against the limit once it is answered or dropped, not when its
  // last thread ends: a finished query must not hold a slot until its drop deadline.
  void ReleaseSlot() {
    // Evaluate and the destructor both come here; exchange lets just the first lower the shared
    // count.
    if (!slot_released.exchange(true)) --*in_flight;
  }
  bool finished() const { return done.load(); }

  const sockaddr_in client;
  const std::string qname;
  const uint16_t qtype;
  const int64_t arrival;
  std::shared_ptr<std::atomic<int>> in_flight;
  std::atomic<bool> slot_released{false};
  std::atomic<bool> done{false};  // answered or dropped; the remaining threads end early

  std::mutex mu;
  Bytes domestic, tunnel;
  bool domesticFailed = false, tunnelFailed = false, answered = false;
};

void SplitDnsRelay::HandleQuery(const uint8_t* data, size_t len, const sockaddr_in& from) {
  if (stop_) return;
  DnsQuestion q;
  if (!ParseStandardQuery(data, len, &q)) return;
  // Bounded work: a flood of local queries is dropped, not turned into threads.
  if (in_flight_->fetch_add(1) >= deps_.maxQueriesInFlight) {
    // fetch_add gives the count before this query: with a limit of 2 and two in flight it returns
    // 2. No Pending exists yet to release the slot, so it is given back by hand.
    --*in_flight_;
    return;
  }
  const bool official = IsOfficialApiHost(q.qname);
  auto p = std::make_shared<Pending>(from, std::move(q), deps_.clock->NowMs(), in_flight_);
  ++accepted_;
  const Bytes query(data, data + len);
  auto self = shared_from_this();
  try {
    if (official) {
      // One thread and no timer: the name never goes to the tunnel's servers, and the thread's own
      // receive ends at the drop deadline.
      std::thread([self, p, query] { self->DomesticOnlyWorker(p, query); }).detach();
      return;
    }
    std::thread([self, p, query] { self->DomesticWorker(p, query); }).detach();
    std::thread([self, p, query] { self->TunnelWorker(p, query); }).detach();
    std::thread([self, p] { self->DecisionTimer(p); }).detach();
  } catch (const std::system_error&) {
    // Out of threads: the query stays unanswered; the threads already running finish it.
  }
}

void SplitDnsRelay::DomesticOnlyWorker(std::shared_ptr<Pending> p, Bytes query) {
  const bool ok = QueryDomestic(*p, query);
  {
    std::lock_guard<std::mutex> lock(p->mu);
    if (!ok) p->domesticFailed = true;
    // The tunnel was not asked, so it is marked failed to tell ChooseAnswer that no reply will
    // come from there.
    p->tunnelFailed = true;
  }
  Evaluate(*p, true);
}

void SplitDnsRelay::DomesticWorker(std::shared_ptr<Pending> p, Bytes query) {
  if (!QueryDomestic(*p, query)) {
    std::lock_guard<std::mutex> lock(p->mu);
    // QueryDomestic sets the flag after a failed receive but not when socket() fails; setting it
    // here covers both.
    p->domesticFailed = true;
  }
  Evaluate(*p, false);
}

void SplitDnsRelay::TunnelWorker(std::shared_ptr<Pending> p, Bytes query) {
  if (!QueryTunnel(*p, query)) {
    std::lock_guard<std::mutex> lock(p->mu);
    p->tunnelFailed = true;
  }
  Evaluate(*p, false);
}

void SplitDnsRelay::DecisionTimer(std::shared_ptr<Pending> p) {
  // In short steps, so the thread of an answered query does not linger until its deadline.
  auto sleepUntil = [this, &p](int64_t deadline) {
    while (!p->finished() && !stop_) {
      const int64_t now = deps_.clock->NowMs();
      if (now >= deadline) return;
      deps_.clock->SleepUntilMs(std::min<int64_t>(deadline, now + kReceiveSliceMs));
    }
  };
  // The first round decides at kDecisionMs with what has arrived, the second at kDropMs. Once
  // stop_ is set both waits end at once, and Evaluate does nothing for a query already answered.
  sleepUntil(p->arrival + kDecisionMs);
  Evaluate(*p, true);
  sleepUntil(p->arrival + kDropMs);
  Evaluate(*p, true);
}

bool SplitDnsRelay::ClassifyDomestic(uint32_t address) {
  // Evaluate calls this while holding p.mu, so the order is p.mu first, then config_mutex_. Code
  // that holds config_mutex_ must not take a query's mu.
  std::lock_guard<std::mutex> lock(config_mutex_);
  return IsDomesticIp(address, tunnel_cidrs_);
}

bool SplitDnsRelay::ReceiveReply(int fd, const Pending& p, const Bytes& query,
                                 const std::vector<uint32_t>& asked, Bytes* reply) {
  uint8_t buf[kReplyBuffer];
  // Counted from the query's arrival, not from the send, so time spent on a retry shortens the
  // wait.
  const int64_t deadline = p.arrival + kDropMs;
  for (;;) {
    if (stop_ || p.finished()) return false;
    const int64_t left = deadline - deps_.clock->NowMs();
    if (left <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    const int r = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, kReceiveSliceMs)));
    if (r <= 0) continue;
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    // MSG_TRUNC returns the datagram's real length, so one larger than buf shows up as n > sizeof
    // buf and is skipped instead of passed on cut. MSG_DONTWAIT matters because poll can report
    // data that recvfrom then does not find, and a blocking call could outlast the deadline. Its
    // -1 falls under the size check.
    const ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_TRUNC | MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < static_cast<ssize_t>(kDnsHeaderSize) || n > static_cast<ssize_t>(sizeof buf)) continue;
    if (ntohs(from.sin_port) != deps_.upstreamPort) continue;
    if (std::find(asked.begin(), asked.end(), from.sin_addr.s_addr) == asked.end()) continue;
    if (buf[0] != query[0] || buf[1] != query[1]) continue;
    // A reply to another question with the same id (a spoofing attempt) is not an answer.
    if (!SameQuestion(query.data(), query.size(), buf, static_cast<size_t>(n))) continue;
    reply->assign(buf, buf + n);
    return true;
  }
}

// Sends the same bytes to each server over one socket, so the first acceptable reply from any of
// them wins. A text that is not an IPv4 address is skipped and leaves lastErrno alone.
int SplitDnsRelay::SendToServers(const std::vector<std::string>& servers, const Bytes& query,
                                 int fd, std::vector<uint32_t>* asked, int* lastErrno) {
  int sent = 0;
  for (const std::string& s : servers) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(deps_.upstreamPort);
    if (inet_pton(AF_INET, s.c_str(), &sa.sin_addr) != 1) continue;
    const ssize_t n = sendto(fd, query.data(), query.size(), MSG_NOSIGNAL,
                             reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (n > 0) {
      ++sent;
      asked->push_back(sa.sin_addr.s_addr);
    } else {
      *lastErrno = errno;
    }
  }
  return sent;
}

bool SplitDnsRelay::QueryDomestic(Pending& p, const Bytes& query) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return false;
  std::string bindAddr;
  uint32_t ifIndex = 0;
  std::vector<std::string> resolvers;
  {
    // The settings are copied so that config_mutex_ is not held during the network wait, when
    // ClassifyDomestic and other queries need it.
    std::lock_guard<std::mutex> lock(config_mutex_);
    bindAddr = physical_bind_;
    ifIndex = physical_if_index_;
    resolvers = domestic_resolvers_;
  }
  if (!bindAddr.empty() && !BindTo(fd, bindAddr)) {
    Log("SplitDns domestic bind failed " + SockErr(errno));
  }
  if (ifIndex != 0) SetUnicastIf(fd, ifIndex);
  std::vector<uint32_t> asked;
  int lastErr = 0;
  SendToServers(resolvers, query, fd, &asked, &lastErr);
  Bytes reply;
  const bool got = !asked.empty() && ReceiveReply(fd, p, query, asked, &reply);
  close(fd);
  if (!got) {
    std::lock_guard<std::mutex> lock(p.mu);
    p.domesticFailed = true;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(p.mu);
    // Copied, not moved: reply is still read below, after the lock is gone.
    p.domestic = reply;
  }
  // An A answer leaves a verdict on the name for later queries of other types, such as AAAA, whose
  // own replies are not judged by address.
  if (p.qtype == kDnsTypeA) {
    bool all = false;
    if (AllAnswersDomestic(reply.data(), reply.size(),
                           [this](uint32_t a) { return ClassifyDomestic(a); }, &all)) {
      const int64_t now = deps_.clock->NowMs();
      std::lock_guard<std::mutex> lock(cache_mutex_);
      if (verdicts_.size() >= kVerdictCap) {
        // At the cap the expired entries go first; if none has expired, the whole map is emptied,
        // which costs later queries their verdict but keeps the map bounded.
        std::erase_if(verdicts_, [now](const auto& v) { return v.second.expiry <= now; });
        if (verdicts_.size() >= kVerdictCap) verdicts_.clear();
      }
      verdicts_[p.qname] = {all, now + kVerdictTtlMs};
    }
  }
  return true;
}

bool SplitDnsRelay::QueryTunnel(Pending& p, const Bytes& query) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return false;
  std::string tunnelAddr;
  std::vector<std::string> servers;
  uint32_t ifIndex = 0;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    tunnelAddr = tunnel_address_;
    servers = tunnel_dns_;
    ifIndex = tunnel_if_index_;
  }
  std::string adapter;
  {
    std::lock_guard<std::mutex> lock(os_dns_mutex_);
    adapter = adapter_name_;
  }
  if (ifIndex == 0) {
    ifIndex = FindTunnelIfIndex(adapter);
    if (ifIndex != 0) {
      std::lock_guard<std::mutex> lock(config_mutex_);
      tunnel_if_index_ = ifIndex;
    }
  }
  if (ifIndex != 0) {
    SetUnicastIf(fd, ifIndex);
  } else if (!tunnelAddr.empty()) {
    BindTo(fd, tunnelAddr);
  }
  std::vector<uint32_t> asked;
  int lastErr = 0;
  int sent = SendToServers(servers, query, fd, &asked, &lastErr);
  // Nothing could be sent through the interface, so the index may be out of date. It is taken off
  // the socket and forgotten, so the next query searches again, and the send is retried by source
  // address.
  if (sent == 0 && ifIndex != 0) {
    SetUnicastIf(fd, 0);
    {
      std::lock_guard<std::mutex> lock(config_mutex_);
      tunnel_if_index_ = 0;
    }
    if (!tunnelAddr.empty()) BindTo(fd, tunnelAddr);
    sent = SendToServers(servers, query, fd, &asked, &lastErr);
    Log("SplitDns tunnel sendto retry without UNICAST_IF sent=" + std::to_string(sent) +
        " wsa=" + SockErr(lastErr) + " was_tun_if=" + std::to_string(ifIndex));
  }
  if (sent == 0) {
    Log("SplitDns tunnel sendto failed wsa=" + SockErr(lastErr) +
        " tun_if=" + std::to_string(ifIndex));
    close(fd);
    return false;
  }
  Bytes reply;
  const bool got = ReceiveReply(fd, p, query, asked, &reply);
  close(fd);
  std::lock_guard<std::mutex> lock(p.mu);
  if (!got) {
    p.tunnelFailed = true;
    return false;
  }
  p.tunnel = std::move(reply);
  return true;
}

// Workers and the timer all end here, in any order, and p.mu lets one at a time decide. The first
// to set answered settles the query and later calls return at once. The answer is copied under the
// lock and sent after it, so p.mu is not held during the send.
void SplitDnsRelay::Evaluate(Pending& p, bool final) {
  Bytes answer;
  bool fromDomestic = false;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (p.answered) return;
    const int64_t now = deps_.clock->NowMs();
    AnswerState s;
    s.qtype = p.qtype;
    s.haveDomestic = !p.domestic.empty();
    s.haveTunnel = !p.tunnel.empty();
    s.domesticFailed = p.domesticFailed;
    s.tunnelFailed = p.tunnelFailed;
    s.elapsedMs = now - p.arrival;
    s.final = final;
    // A non-A query uses the verdict an A query left for the same name; a missing or expired one
    // counts as not domestic.
    if (p.qtype != kDnsTypeA) {
      std::lock_guard<std::mutex> cache(cache_mutex_);
      auto it = verdicts_.find(p.qname);
      s.cachedDomestic = it != verdicts_.end() && it->second.expiry > now && it->second.domestic;
    } else if (s.haveDomestic) {
      // An answer that cannot be judged, such as NXDOMAIN or one without A records, leaves the
      // result false.
      bool all = false;
      s.domesticAllDomestic =
          AllAnswersDomestic(p.domestic.data(), p.domestic.size(),
                             [this](uint32_t a) { return ClassifyDomestic(a); }, &all) &&
          all;
    }
    switch (ChooseAnswer(s)) {
      case DnsChoice::kWait:
        return;
      case DnsChoice::kDrop:
        p.answered = true;
        p.done = true;
        p.ReleaseSlot();
        ++drops_;
        Log("SplitDns drop " + LogSafeName(p.qname) + " t" + std::to_string(p.qtype));
        return;
      case DnsChoice::kDomestic:
        p.answered = true;
        p.done = true;
        answer = p.domestic;
        fromDomestic = true;
        break;
      case DnsChoice::kTunnel:
        p.answered = true;
        p.done = true;
        answer = p.tunnel;
        break;
    }
  }
  Reply(p, answer, fromDomestic);
  p.ReleaseSlot();
}

void SplitDnsRelay::Reply(Pending& p, const Bytes& answer, bool fromDomestic) {
  if (answer.empty()) return;
  {
    std::lock_guard<std::mutex> lock(sock_mutex_);
    // The check and the send share one hold of sock_mutex_, so listener_ stays the same between
    // them as long as its other users take the lock too. Without a listener the reply is dropped
    // and not counted.
    if (listener_ < 0) return;
    sendto(listener_, answer.data(), answer.size(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&p.client), sizeof p.client);
  }
  ++(fromDomestic ? domestic_replies_ : tunnel_replies_);
  Log("SplitDns " + LogSafeName(p.qname) + " t" + std::to_string(p.qtype) + " -> " +
      (fromDomestic ? "domestic" : "tunnel") + " " +
      std::to_string(deps_.clock->NowMs() - p.arrival) + "ms");
}
