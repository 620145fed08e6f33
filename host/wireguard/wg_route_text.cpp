#include "host/wireguard/wg_route_text.h"

#include <arpa/inet.h>

#include <algorithm>

#include "platform/net/ipv4.h"

bool ParseIpv4Cidr(const std::string& text, in_addr* address, uint8_t* prefix_len,
                   std::string* err) {
  auto fail = [&](const char* what) {
    if (err) *err = what + text;
    return false;
  };
  size_t slash = text.find('/');
  unsigned prefix = 32;
  if (slash != std::string::npos) {
    std::string digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 2 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return fail("invalid CIDR: ");
    }
    prefix = unsigned(std::stoul(digits));
    if (prefix > 32) return fail("invalid CIDR: ");
  }
  uint32_t a = 0;
  if (!platform::net::ParseIpv4(std::string_view(text).substr(0, slash), &a)) {
    return fail("invalid IPv4: ");
  }
  address->s_addr = a;
  *prefix_len = uint8_t(prefix);
  return true;
}

bool ParseIpv4Network(const std::string& text, in_addr* address, uint8_t* prefix_len,
                      std::string* err) {
  if (!ParseIpv4Cidr(text, address, prefix_len, err)) return false;
  platform::net::Ipv4Prefix p;
  if (!platform::net::ParseRouteText(text, &p)) {
    if (err) *err = "invalid CIDR: " + text;
    return false;
  }
  return true;
}

bool IsDefaultRoute(const std::string& text) {
  return text == "0.0.0.0/0" || text == "0.0.0.0" || text == "::/0";
}

std::vector<std::string> BuildAllowedIps(const std::vector<std::string>& routes, bool split,
                                         bool include_default) {
  const bool full = include_default && !split;
  std::vector<std::string> out;
  bool has_default = false;
  for (const std::string& r : routes) {
    if (r.empty()) continue;
    if (IsDefaultRoute(r)) {
      if (full) {
        out.push_back("0.0.0.0/0");
        has_default = true;
      }
      continue;
    }
    if (r.find(':') != std::string::npos) continue;
    out.push_back(r.find('/') != std::string::npos ? r : r + "/32");
  }
  if (full && !has_default) out.push_back("0.0.0.0/0");
  return out;
}

void AppendDnsAllowedIps(const std::vector<std::string>& dns_servers,
                         std::vector<std::string>* allowed_ips) {
  for (const std::string& d : dns_servers) {
    if (d.empty() || d.find(':') != std::string::npos) continue;
    std::string entry = d.find('/') != std::string::npos ? d : d + "/32";
    if (std::find(allowed_ips->begin(), allowed_ips->end(), entry) == allowed_ips->end()) {
      allowed_ips->push_back(entry);
    }
  }
}

std::string CidrText(in_addr address, uint8_t prefix_len) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &address, buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(prefix_len);
}
