/*
 * Answers the route, link and address interfaces from three plain vectors under one mutex. The Put
 * helpers and AddLink fill them without the checks that Add makes, so a test can set up states Add
 * would refuse. Each interface call looks at its fail_* errno first, and a set one is returned
 * before the tables change; listings clear their output even then. Successful route changes
 * through Add and Delete are also logged in added and deleted.
 */
#include "platform/testing/fake_net.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "platform/net/ipv4.h"

namespace platform::net {

using Lock = std::lock_guard<std::recursive_mutex>;

// An index of 0 asks for the number above the highest in use: with links 1 and 5 the new one gets
// 6, not 2. A given index is taken as it is, even when another link has it.
uint32_t FakeNet::AddLink(const std::string& name, uint32_t index, uint32_t mtu) {
  Lock l(mu);
  if (index == 0) {
    index = 1;
    for (const Link& k : links) index = std::max(index, k.index + 1);
  }
  links.push_back(Link{index, name, true, true, mtu});
  return index;
}

void FakeNet::RemoveLink(uint32_t index) {
  Lock l(mu);
  std::erase_if(links, [&](const Link& k) { return k.index == index; });
  std::erase_if(routes, [&](const Route& r) { return r.if_index == index; });
  std::erase_if(addresses, [&](const Address& a) { return a.if_index == index; });
}

void FakeNet::PutRoute(uint32_t if_index, const std::string& prefix_text,
                       const std::string& gateway, uint32_t metric) {
  Ipv4Prefix p;
  uint32_t gw = 0;
  // An empty gateway text leaves gw at 0. Text that cannot be parsed throws, so a mistake in a
  // test's setup shows up at once and no row is added.
  if (!ParseRouteText(prefix_text, &p) || (!gateway.empty() && !ParseIpv4(gateway, &gw))) {
    throw std::invalid_argument("FakeNet::PutRoute: " + prefix_text + " via " + gateway);
  }
  Lock l(mu);
  Route r;
  r.destination = p.address;
  r.prefix = p.prefix;
  r.if_index = if_index;
  r.gateway = gw;
  r.metric = metric;
  routes.push_back(r);
}

void FakeNet::PutAddress(uint32_t if_index, const std::string& cidr) {
  size_t slash = cidr.find('/');
  uint32_t a;
  if (slash == std::string::npos || !ParseIpv4(cidr.substr(0, slash), &a)) {
    throw std::invalid_argument("FakeNet::PutAddress: " + cidr);
  }
  Lock l(mu);
  addresses.push_back(Address{if_index, a, static_cast<uint8_t>(std::stoi(cidr.substr(slash + 1)))});
}

SysError FakeNet::List(std::vector<Route>* out) {
  Lock l(mu);
  // Counted before the failure check, so failed listings are included.
  ++route_list_calls;
  out->clear();
  if (fail_route_list) return MakeSysError(fail_route_list);
  *out = routes;
  return {};
}

SysError FakeNet::Add(const Route& route) {
  Lock l(mu);
  if (fail_route_add) return MakeSysError(fail_route_add);
  // The length is checked first so that PrefixMask gets at most 32. Destination bits outside the
  // mask are refused: a /24 whose last octet is 1 gives EINVAL.
  if (route.prefix > 32 || (route.destination & ~PrefixMask(route.prefix)) != 0) {
    return MakeSysError(EINVAL);
  }
  if (std::none_of(links.begin(), links.end(), [&](const Link& k) { return k.index == route.if_index; })) {
    return MakeSysError(ENODEV);
  }
  // Compared while the new row is not yet in the table; a non-zero result is used as the errno.
  if (int c = ClassifyExisting(routes, route)) return MakeSysError(c);
  routes.push_back(route);
  added.push_back(route);
  return {};
}

SysError FakeNet::Delete(const Route& route) {
  Lock l(mu);
  if (fail_route_delete) return MakeSysError(fail_route_delete);
  for (auto it = routes.begin(); it != routes.end(); ++it) {
    // Zero in if_index, gateway or metric matches anything, while destination and prefix must be
    // equal. Only the first matching row in table order goes, and it is copied to deleted before
    // erase invalidates the iterator.
    if (it->destination == route.destination && it->prefix == route.prefix &&
        (!route.if_index || it->if_index == route.if_index) &&
        (!route.gateway || it->gateway == route.gateway) &&
        (!route.metric || it->metric == route.metric)) {
      deleted.push_back(*it);
      routes.erase(it);
      return {};
    }
  }
  return MakeSysError(ESRCH);
}

SysError FakeNet::Best(uint32_t destination, Route* out) {
  Lock l(mu);
  *out = Route{};
  if (fail_best) return MakeSysError(fail_best);
  const Route* best = nullptr;
  for (const Route& r : routes) {
    if (!InPrefix(destination, r.destination, r.prefix)) continue;
    // Prefix length decides before metric: a /16 with metric 50 beats a /8 with metric 1. On a
    // full tie the earlier row stays.
    if (!best || r.prefix > best->prefix || (r.prefix == best->prefix && r.metric < best->metric)) {
      best = &r;
    }
  }
  if (!best) return MakeSysError(ENETUNREACH);
  *out = *best;
  return {};
}

SysError FakeNet::List(std::vector<Link>* out) {
  Lock l(mu);
  out->clear();
  if (fail_links) return MakeSysError(fail_links);
  *out = links;
  return {};
}

SysError FakeNet::ByName(const std::string& name, Link* out) {
  Lock l(mu);
  if (fail_links) return MakeSysError(fail_links);
  for (const Link& k : links) {
    if (k.name == name) {
      *out = k;
      return {};
    }
  }
  return MakeSysError(ENODEV);
}

SysError FakeNet::ByIndex(uint32_t index, Link* out) {
  Lock l(mu);
  if (fail_links) return MakeSysError(fail_links);
  for (const Link& k : links) {
    if (k.index == index) {
      *out = k;
      return {};
    }
  }
  return MakeSysError(ENODEV);
}

SysError FakeNet::SetUp(uint32_t index, bool up) {
  Lock l(mu);
  if (fail_links) return MakeSysError(fail_links);
  for (Link& k : links) {
    if (k.index == index) {
      // Both flags move together, so a link taken down also stops running.
      k.admin_up = k.running = up;
      return {};
    }
  }
  return MakeSysError(ENODEV);
}

SysError FakeNet::SetMtu(uint32_t index, uint32_t mtu) {
  Lock l(mu);
  if (fail_links) return MakeSysError(fail_links);
  if (mtu == 0) return MakeSysError(EINVAL);
  for (Link& k : links) {
    if (k.index == index) {
      k.mtu = mtu;
      return {};
    }
  }
  return MakeSysError(ENODEV);
}

SysError FakeNet::Remove(uint32_t index) {
  {
    Lock l(mu);
    if (fail_links) return MakeSysError(fail_links);
    if (std::none_of(links.begin(), links.end(), [&](const Link& k) { return k.index == index; }))
      return MakeSysError(ENODEV);
  }
  RemoveLink(index);
  return {};
}

SysError FakeNet::List(uint32_t if_index, std::vector<Address>* out) {
  Lock l(mu);
  out->clear();
  if (fail_addresses) return MakeSysError(fail_addresses);
  for (const Address& a : addresses) {
    // Index 0 lists the addresses of all links.
    if (!if_index || a.if_index == if_index) out->push_back(a);
  }
  return {};
}

SysError FakeNet::Add(const Address& a) {
  Lock l(mu);
  if (fail_addresses) return MakeSysError(fail_addresses);
  for (const Address& x : addresses) {
    // The prefix length is not compared: the same address on the same link with another length is
    // still EEXIST, whereas Delete needs the length to match too.
    if (x.if_index == a.if_index && x.address == a.address) return MakeSysError(EEXIST);
  }
  addresses.push_back(a);
  return {};
}

SysError FakeNet::Delete(const Address& a) {
  Lock l(mu);
  if (fail_addresses) return MakeSysError(fail_addresses);
  auto n = std::erase_if(addresses, [&](const Address& x) {
    return x.if_index == a.if_index && x.address == a.address && x.prefix == a.prefix;
  });
  return n ? SysError{} : MakeSysError(EADDRNOTAVAIL);
}

std::vector<Route> FakeNet::RoutesTo(const std::string& prefix_text, uint32_t if_index) {
  Ipv4Prefix p;
  if (!ParseRouteText(prefix_text, &p)) throw std::invalid_argument(prefix_text);
  Lock l(mu);
  std::vector<Route> out;
  for (const Route& r : routes) {
    if (r.destination == p.address && r.prefix == p.prefix && (!if_index || r.if_index == if_index)) {
      out.push_back(r);
    }
  }
  return out;
}

}  // namespace platform::net
