#include "host/dns/split_dns_uplink.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <fstream>
#include <sstream>

std::set<std::string> InterfacesWithGateway(const std::string& procNetRoute) {
  std::set<std::string> out;
  std::istringstream in(procNetRoute);
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dest, gateway, flags;
    if (!(f >> iface >> dest >> gateway >> flags)) continue;
    unsigned long fl = 0, gw = 0;
    try {
      fl = std::stoul(flags, nullptr, 16);
      gw = std::stoul(gateway, nullptr, 16);
    } catch (...) {
      continue;
    }
    const unsigned long kUp = 0x1, kGateway = 0x2;
    if ((fl & kUp) && (fl & kGateway) && gw != 0) out.insert(iface);
  }
  return out;
}

bool IsUplinkCandidateName(const std::string& name) {
  if (name.find("Dravik") != std::string::npos) return false;
  if (name.find("Loopback") != std::string::npos) return false;
  if (name.find("vEthernet") != std::string::npos &&
      name.find("Default Switch") != std::string::npos) {
    return false;
  }
  return true;
}

bool FindPhysicalUplink(PhysicalUplink* out, std::string* err) {
  std::ifstream f("/proc/net/route");
  std::stringstream text;
  text << f.rdbuf();
  const std::set<std::string> withGateway = InterfacesWithGateway(text.str());
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    if (err) *err = "getifaddrs failed";
    return false;
  }
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    const std::string name = i->ifa_name;
    if (!IsUplinkCandidateName(name) || !withGateway.count(name)) continue;
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    if (std::string(buf).rfind("127.", 0) == 0) continue;
    out->address = buf;
    out->ifIndex = if_nametoindex(i->ifa_name);
    out->name = name;
    found = out->ifIndex != 0;
  }
  freeifaddrs(list);
  if (!found && err) *err = "no physical IPv4 uplink for domestic DNS";
  return found;
}

uint32_t FindTunnelIfIndex(const std::string& adapter) {
  if (adapter.empty()) return 0;
  struct if_nameindex* names = if_nameindex();
  if (!names) return 0;
  uint32_t index = 0;
  for (struct if_nameindex* n = names; n->if_index != 0 && n->if_name; ++n) {
    if (std::string(n->if_name).find(adapter) != std::string::npos) {
      index = n->if_index;
      break;
    }
  }
  if_freenameindex(names);
  return index;
}
