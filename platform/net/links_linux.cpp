/*
 * Reads and changes network links through rtnetlink. Look-ups by name or index go through GetOne
 * and List dumps all links; both use ParseLink to turn a kernel message into a Link. SetUp and
 * SetMtu share Change, which edits only what its arguments select. Remove sends its own delete
 * request.
 */
#include "platform/net/links_linux.h"

#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/net/netlink.h"

namespace platform::net {

namespace {

// False when the message is too short to be a link.
bool ParseLink(const nlmsghdr* nlh, Link* l) {
  const nlattr* tb[IFLA_MAX + 1];
  const auto* ifi =
      static_cast<const ifinfomsg*>(NetlinkAttributes(nlh, sizeof(ifinfomsg), tb, IFLA_MAX));
  if (!ifi) return false;
  *l = Link{};
  l->index = static_cast<uint32_t>(ifi->ifi_index);
  l->admin_up = (ifi->ifi_flags & IFF_UP) != 0;
  l->running = (ifi->ifi_flags & IFF_RUNNING) != 0;
  l->loopback = (ifi->ifi_flags & IFF_LOOPBACK) != 0;
  // A missing or malformed attribute is not an error here: the name stays empty, or the MTU 0,
  // from the reset above.
  AttrString(tb[IFLA_IFNAME], &l->name);
  AttrU32(tb[IFLA_MTU], &l->mtu);
  return true;
}

// Looks up by name when one is given, with index 0 in the header, and otherwise by index. out is
// written only when a link message was parsed.
SysError GetOne(uint32_t index, const std::string* name, Link* out) {
  NetlinkBuffer buf;
  void* x;
  nlmsghdr* nlh = buf.Start(RTM_GETLINK, 0, sizeof(ifinfomsg), &x);
  auto* ifi = static_cast<ifinfomsg*>(x);
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(index);
  if (name) {
    // IFNAMSIZ counts the closing NUL, so a name that long cannot belong to a link and the kernel
    // need not be asked.
    if (name->empty() || name->size() >= IFNAMSIZ) return MakeSysError(ENODEV);
    mnl_attr_put_strz(nlh, IFLA_IFNAME, name->c_str());
  }
  bool found = false;
  SysError e = NetlinkRequest(nlh, [&](const nlmsghdr* m) {
    if (m->nlmsg_type == RTM_NEWLINK && ParseLink(m, out)) found = true;
    return true;
  });
  // An acknowledgement without a link message still means that nothing was found.
  if (e.ok() && !found) return MakeSysError(ENODEV);
  return e;
}

// There is no NLM_F_CREATE, so the request can only alter an existing link. An mtu of 0 means
// leave the MTU alone.
SysError Change(uint32_t index, unsigned change, unsigned flags, uint32_t mtu) {
  NetlinkBuffer buf;
  void* x;
  nlmsghdr* nlh = buf.Start(RTM_NEWLINK, 0, sizeof(ifinfomsg), &x);
  auto* ifi = static_cast<ifinfomsg*>(x);
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(index);
  // ifi_change is the mask of flags to touch: SetUp passes IFF_UP here, so the link's other flags
  // keep their state.
  ifi->ifi_change = change;
  ifi->ifi_flags = flags;
  if (mtu) mnl_attr_put_u32(nlh, IFLA_MTU, mtu);
  return NetlinkRequest(nlh);
}

}  // namespace

SysError LinuxLinks::List(std::vector<Link>* out) {
  out->clear();
  NetlinkBuffer buf;
  void* x;
  nlmsghdr* nlh = buf.Start(RTM_GETLINK, NLM_F_DUMP, sizeof(ifinfomsg), &x);
  static_cast<ifinfomsg*>(x)->ifi_family = AF_UNSPEC;
  return NetlinkRequest(
      nlh,
      [&](const nlmsghdr* m) {
        Link l;
        if (m->nlmsg_type == RTM_NEWLINK && ParseLink(m, &l)) out->push_back(std::move(l));
        return true;
      },
      [&] { out->clear(); });
}

SysError LinuxLinks::ByName(const std::string& name, Link* out) {
  return GetOne(0, &name, out);
}

SysError LinuxLinks::ByIndex(uint32_t index, Link* out) {
  // Index 0 stands for "not given" in the request header, so it is refused before sending.
  if (index == 0) return MakeSysError(ENODEV);
  return GetOne(index, nullptr, out);
}

SysError LinuxLinks::SetUp(uint32_t index, bool up) {
  return Change(index, IFF_UP, up ? IFF_UP : 0, 0);
}

SysError LinuxLinks::SetMtu(uint32_t index, uint32_t mtu) {
  if (mtu == 0) return MakeSysError(EINVAL);
  // Mask and flags are both zero, which leaves the up or down state as it is.
  return Change(index, 0, 0, mtu);
}

SysError LinuxLinks::Remove(uint32_t index) {
  if (index == 0) return MakeSysError(ENODEV);
  NetlinkBuffer buf;
  void* x;
  nlmsghdr* nlh = buf.Start(RTM_DELLINK, 0, sizeof(ifinfomsg), &x);
  auto* ifi = static_cast<ifinfomsg*>(x);
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(index);
  return NetlinkRequest(nlh);
}

Links& SystemLinks() {
  static LinuxLinks links;
  return links;
}

}  // namespace platform::net
