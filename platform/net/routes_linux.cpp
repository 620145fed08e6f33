#include "platform/net/routes_linux.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "platform/net/netlink.h"

namespace platform::net {

namespace {

// A multipath route: its first next hop stands for it (interface and gateway).
void FirstNexthop(const nlattr* mp, Route* r) {
  const auto* nh = static_cast<const rtnexthop*>(mnl_attr_get_payload(mp));
  size_t len = mnl_attr_get_payload_len(mp);
  if (len < sizeof(rtnexthop) || nh->rtnh_len < sizeof(rtnexthop) || nh->rtnh_len > len) return;
  r->if_index = static_cast<uint32_t>(nh->rtnh_ifindex);
  const char* p = reinterpret_cast<const char*>(nh) + RTNH_ALIGN(sizeof(rtnexthop));
  const char* end = reinterpret_cast<const char*>(nh) + nh->rtnh_len;
  while (p + sizeof(nlattr) <= end) {
    const auto* a = reinterpret_cast<const nlattr*>(p);
    if (a->nla_len < sizeof(nlattr) || p + a->nla_len > end) break;
    if (mnl_attr_get_type(a) == RTA_GATEWAY && mnl_attr_get_payload_len(a) == 4) {
      r->gateway = mnl_attr_get_u32(a);
    }
    p += MNL_ALIGN(a->nla_len);
  }
}

// Reads one RTM_NEWROUTE message; false when it is not an IPv4 unicast route.
bool ParseRoute(const nlmsghdr* nlh, Route* r, uint32_t* table) {
  const nlattr* tb[RTA_MAX + 1];
  const auto* rtm = static_cast<const rtmsg*>(NetlinkAttributes(nlh, sizeof(rtmsg), tb, RTA_MAX));
  if (!rtm || rtm->rtm_family != AF_INET || rtm->rtm_dst_len > 32) return false;
  *r = Route{};
  r->prefix = rtm->rtm_dst_len;
  r->protocol = rtm->rtm_protocol;
  r->scope = rtm->rtm_scope;
  // A row whose destination, interface or next hop does not read is no row to act on.
  for (auto [type, field] : {std::pair{RTA_DST, &r->destination}, std::pair{RTA_OIF, &r->if_index},
                             std::pair{RTA_GATEWAY, &r->gateway}}) {
    if (tb[type] && !AttrU32(tb[type], field)) return false;
  }
  AttrU32(tb[RTA_PRIORITY], &r->metric);
  AttrU32(tb[RTA_PREFSRC], &r->source);
  if (!r->if_index && tb[RTA_MULTIPATH]) FirstNexthop(tb[RTA_MULTIPATH], r);
  *table = rtm->rtm_table;
  AttrU32(tb[RTA_TABLE], table);
  return rtm->rtm_type == RTN_UNICAST;
}

nlmsghdr* RouteRequest(NetlinkBuffer& buf, uint16_t type, uint16_t flags, const Route& r) {
  void* x;
  nlmsghdr* nlh = buf.Start(type, flags, sizeof(rtmsg), &x);
  auto* rtm = static_cast<rtmsg*>(x);
  rtm->rtm_family = AF_INET;
  rtm->rtm_dst_len = r.prefix;
  rtm->rtm_table = RT_TABLE_MAIN;
  if (type == RTM_NEWROUTE) {
    rtm->rtm_protocol = RTPROT_STATIC;
    rtm->rtm_type = RTN_UNICAST;
    rtm->rtm_scope = r.gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  } else {
    rtm->rtm_scope = RT_SCOPE_NOWHERE;  // any scope
  }
  mnl_attr_put_u32(nlh, RTA_TABLE, RT_TABLE_MAIN);
  mnl_attr_put_u32(nlh, RTA_DST, r.destination);
  if (r.if_index) mnl_attr_put_u32(nlh, RTA_OIF, r.if_index);
  if (r.gateway) mnl_attr_put_u32(nlh, RTA_GATEWAY, r.gateway);
  if (r.metric) mnl_attr_put_u32(nlh, RTA_PRIORITY, r.metric);
  return nlh;
}

}  // namespace

SysError LinuxRoutes::List(std::vector<Route>* out) {
  out->clear();
  NetlinkBuffer buf;
  void* x;
  nlmsghdr* nlh = buf.Start(RTM_GETROUTE, NLM_F_DUMP, sizeof(rtmsg), &x);
  static_cast<rtmsg*>(x)->rtm_family = AF_INET;
  return NetlinkRequest(
      nlh,
      [&](const nlmsghdr* m) {
        Route r;
        uint32_t table;
        if (m->nlmsg_type == RTM_NEWROUTE && ParseRoute(m, &r, &table) && table == RT_TABLE_MAIN) {
          out->push_back(r);
        }
        return true;
      },
      [&] { out->clear(); });
}

SysError LinuxRoutes::Add(const Route& route) {
  NetlinkBuffer buf;
  SysError e = NetlinkRequest(RouteRequest(buf, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, route));
  if (e.errnum != EEXIST) return e;
  // The kernel says only that destination/prefix/metric is taken; on whose interface decides.
  // Unless the taken row is seen on this interface, it is a clash (a blackhole or unreachable
  // row is no unicast route and never listed).
  std::vector<Route> table;
  SysError listed = List(&table);
  if (!listed.ok()) return listed;
  return MakeSysError(ClassifyExisting(table, route) == EEXIST ? EEXIST : EBUSY);
}

SysError LinuxRoutes::Delete(const Route& route) {
  NetlinkBuffer buf;
  return NetlinkRequest(RouteRequest(buf, RTM_DELROUTE, 0, route));
}

SysError LinuxRoutes::Best(uint32_t destination, Route* out) {
  *out = Route{};
  bool found = false;
  auto ask = [&](bool fib_match, Route* r) {
    NetlinkBuffer buf;
    void* x;
    nlmsghdr* nlh = buf.Start(RTM_GETROUTE, 0, sizeof(rtmsg), &x);
    auto* rtm = static_cast<rtmsg*>(x);
    rtm->rtm_family = AF_INET;
    rtm->rtm_dst_len = 32;
    if (fib_match) rtm->rtm_flags = RTM_F_FIB_MATCH;
    mnl_attr_put_u32(nlh, RTA_DST, destination);
    found = false;
    return NetlinkRequest(nlh, [&](const nlmsghdr* m) {
      uint32_t table;
      if (m->nlmsg_type == RTM_NEWROUTE) {
        ParseRoute(m, r, &table);
        found = true;
      }
      return true;
    });
  };
  SysError e = ask(false, out);
  if (!e.ok()) return e;
  if (!found) return MakeSysError(ENETUNREACH);
  // The lookup gives the path; the table row it came from gives prefix and metric.
  Route row;
  if (ask(true, &row).ok() && found) {
    out->destination = row.destination;
    out->prefix = row.prefix;
    out->metric = row.metric;
    out->protocol = row.protocol;
    out->scope = row.scope;
  } else {
    out->destination = destination;
  }
  return e;
}

Routes& SystemRoutes() {
  static LinuxRoutes routes;
  return routes;
}

}  // namespace platform::net
