/*
 * Lists, adds and deletes IPv4 addresses through rtnetlink messages. Add and Delete share Change
 * and differ in message type and flags; List asks for a dump and collects entries as
 * NetlinkRequest hands them over.
 */
#include "platform/net/addresses_linux.h"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/net/netlink.h"

namespace platform::net {

namespace {

SysError Change(uint16_t type, uint16_t flags, const Address& a) {
  // Checked before anything is sent: an address needs a real link, and index 0 means "every link"
  // only in List.
  if (a.prefix > 32 || a.if_index == 0) return MakeSysError(EINVAL);
  NetlinkBuffer buf;
  void* x;
  nlmsghdr* nlh = buf.Start(type, flags, sizeof(ifaddrmsg), &x);
  auto* ifa = static_cast<ifaddrmsg*>(x);
  ifa->ifa_family = AF_INET;
  ifa->ifa_prefixlen = a.prefix;
  ifa->ifa_index = a.if_index;
  mnl_attr_put_u32(nlh, IFA_LOCAL, a.address);
  // Local and peer address are the same, which makes this an ordinary address without a
  // point-to-point peer.
  mnl_attr_put_u32(nlh, IFA_ADDRESS, a.address);
  return NetlinkRequest(nlh);
}

}  // namespace

SysError LinuxAddresses::List(uint32_t if_index, std::vector<Address>* out) {
  out->clear();
  NetlinkBuffer buf;
  void* x;
  nlmsghdr* nlh = buf.Start(RTM_GETADDR, NLM_F_DUMP, sizeof(ifaddrmsg), &x);
  static_cast<ifaddrmsg*>(x)->ifa_family = AF_INET;
  return NetlinkRequest(
      nlh,
      [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWADDR) return true;
        const nlattr* tb[IFA_MAX + 1];
        const auto* ifa =
            static_cast<const ifaddrmsg*>(NetlinkAttributes(m, sizeof(ifaddrmsg), tb, IFA_MAX));
        if (!ifa || ifa->ifa_family != AF_INET || ifa->ifa_prefixlen > 32) return true;
        // The dump is requested for all links, so the choice of one link happens here.
        if (if_index && ifa->ifa_index != if_index) return true;
        uint32_t address;
        // On point-to-point links IFA_ADDRESS is the peer, so IFA_LOCAL is tried first.
        if (!AttrU32(tb[IFA_LOCAL], &address) && !AttrU32(tb[IFA_ADDRESS], &address)) return true;
        out->push_back(Address{ifa->ifa_index, address, ifa->ifa_prefixlen});
        return true;
      },
      [&] { out->clear(); });
}

SysError LinuxAddresses::Add(const Address& a) {
  return Change(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, a);
}

SysError LinuxAddresses::Delete(const Address& a) { return Change(RTM_DELADDR, 0, a); }

Addresses& SystemAddresses() {
  static LinuxAddresses addresses;
  return addresses;
}

}  // namespace platform::net
