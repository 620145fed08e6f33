/*
 * Carries one rtnetlink request from building to final answer. A caller fills a buffer through
 * NetlinkBuffer::Start, adds attributes and passes it to NetlinkRequest, which runs Once on a new
 * socket for each attempt. Once feeds received data to libmnl, which calls DataCallback for each
 * data message and so reaches the caller's function. Inside that function, NetlinkAttributes
 * indexes the attributes and AttrU32 and AttrString read them with length checks.
 */
#include "platform/net/netlink.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace platform::net {

namespace {

struct SocketCloser {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};

// stopped tells a stop asked for by the caller's function from a kernel error, since libmnl
// returns a negative value for both.
struct CallbackData {
  const std::function<bool(const nlmsghdr*)>* on_message;
  bool stopped = false;
};

int DataCallback(const nlmsghdr* nlh, void* data) {
  auto* d = static_cast<CallbackData*>(data);
  if (d->on_message && *d->on_message && !(*d->on_message)(nlh)) {
    d->stopped = true;
    return MNL_CB_ERROR;
  }
  return MNL_CB_OK;
}

struct AttrTable {
  const nlattr** table;
  uint16_t max;
};

int AttrCallback(const nlattr* attr, void* data) {
  auto* t = static_cast<AttrTable*>(data);
  uint16_t type = mnl_attr_get_type(attr);
  // Types above max are skipped without an error, so attributes of a newer kernel do not break
  // parsing. The table holds pointers into the message and is valid only as long as its buffer.
  if (type <= t->max) t->table[type] = attr;
  return MNL_CB_OK;
}

SysError Once(nlmsghdr* request, const std::function<bool(const nlmsghdr*)>& on_message) {
  std::unique_ptr<mnl_socket, SocketCloser> nl(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
  if (!nl) return MakeSysError(errno);
  if (mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return MakeSysError(errno);
  // Bounded wait: the kernel answers at once, so this only guards against the impossible.
  timeval tv{5, 0};
  setsockopt(mnl_socket_get_fd(nl.get()), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  // Error answers carry only the header back, not the whole request.
  setsockopt(mnl_socket_get_fd(nl.get()), SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
  setsockopt(mnl_socket_get_fd(nl.get()), SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);

  const uint32_t portid = mnl_socket_get_portid(nl.get());
  const uint32_t seq = request->nlmsg_seq;
  if (mnl_socket_sendto(nl.get(), request, request->nlmsg_len) < 0) return MakeSysError(errno);

  std::vector<char> buf(65536);
  CallbackData data{&on_message};
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The receive timeout shows up as EAGAIN. It applies to each receive, so a long dump may
      // take more than five seconds in total.
      return MakeSysError(errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno);
    }
    // libmnl checks sequence number and port, and returns MNL_CB_STOP at the end of a dump or on
    // an acknowledgement without error. A positive result means more is to come, so the loop reads
    // on.
    int rc = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, DataCallback, &data);
    if (rc == MNL_CB_STOP) return MakeSysError(0);
    if (rc < 0) {
      if (data.stopped) return MakeSysError(EPROTO);
      return MakeSysError(errno ? errno : EPROTO);
    }
  }
}

// Atomic because requests may be built on several threads at once.
uint32_t NextSeq() {
  static std::atomic<uint32_t> seq{1};
  return seq++;
}

}  // namespace

nlmsghdr* NetlinkBuffer::Start(uint16_t type, uint16_t flags, size_t extra_size, void** extra) {
  // Zeroing first means header fields the caller does not set go out as 0.
  memset(data, 0, sizeof data);
  nlmsghdr* nlh = mnl_nlmsg_put_header(data);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  nlh->nlmsg_seq = NextSeq();
  void* x = mnl_nlmsg_put_extra_header(nlh, extra_size);
  if (extra) *extra = x;
  return nlh;
}

SysError NetlinkRequest(nlmsghdr* request, const std::function<bool(const nlmsghdr*)>& on_message,
                        const std::function<void()>& on_restart) {
  // NLM_F_DUMP is two bits, and one of them is also NLM_F_EXCL, so testing for any set bit would
  // take an address add for a dump.
  const bool dump = (request->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  // Without the flag a successful change gets no answer, and Once would wait until its timeout.
  if (!dump) request->nlmsg_flags |= NLM_F_ACK;
  // An interrupted dump (the table changed under it) is asked for again from the start.
  for (int attempt = 0;; ++attempt) {
    SysError e = Once(request, on_message);
    // libmnl reports an interrupted dump as EINTR. At most five attempts are made, and then the
    // error goes to the caller.
    if (e.errnum != EINTR || attempt >= 4 || !dump) return e;
    if (on_restart) on_restart();
    request->nlmsg_seq = NextSeq();
  }
}

const void* NetlinkAttributes(const nlmsghdr* nlh, size_t header_size, const nlattr** table,
                              uint16_t max) {
  // Parsing fills only the attributes present, so the rest must be null for callers to test.
  for (uint16_t i = 0; i <= max; ++i) table[i] = nullptr;
  if (mnl_nlmsg_get_payload_len(nlh) < header_size) return nullptr;
  AttrTable t{table, max};
  mnl_attr_parse(nlh, static_cast<unsigned>(header_size), AttrCallback, &t);
  return mnl_nlmsg_get_payload(nlh);
}

bool AttrU32(const nlattr* attr, uint32_t* out) {
  // The exact size is required because the read takes four bytes whatever the payload length.
  if (!attr || mnl_attr_get_payload_len(attr) != sizeof(uint32_t)) return false;
  *out = mnl_attr_get_u32(attr);
  return true;
}

bool AttrString(const nlattr* attr, std::string* out) {
  if (!attr) return false;
  const uint16_t len = mnl_attr_get_payload_len(attr);
  const auto* text = static_cast<const char*>(mnl_attr_get_payload(attr));
  if (len == 0 || text[len - 1] != '\0') return false;
  // Stops at the first NUL: a payload of "eth0" plus NUL has length 5 and gives "eth0".
  out->assign(text, strnlen(text, len));
  return true;
}

}  // namespace platform::net
