// The route texts of the WireGuard tunnel: "a.b.c.d" or "a.b.c.d/n" (without "/" it is /32),
// on platform::net's reader of route entries. Pure functions.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/routing/route_entry_text.h"
#include "platform/net/ipv4.h"

// The tunnel's text for what is wrong with `text`: "invalid IPv4: " + text when the address
// is, else "invalid CIDR: " + text.
std::string RouteTextErrorText(platform::net::RouteTextError error, const std::string& text);

// The adapter's address, a route or an allowed IP as the service wrote it
// (platform::net::ParseIpv4Cidr): text after the prefix's digits is ignored and host bits stay,
// a client address has them. Errors as RouteTextErrorText.
bool ParseIpv4Cidr(const std::string& text, in_addr* address, uint8_t* prefix_len,
                   std::string* err);

// The same, given as the network it names (host bits cleared): what the peer and the kernel
// take as an allowed IP or a route.
bool ParseIpv4Network(const std::string& text, in_addr* address, uint8_t* prefix_len,
                      std::string* err);

// The entry as the tunnel takes it: "/32" appended to an address without "/", whether it parses
// or not, so a bad one is reported as the /32 it stands for; other entries as they are.
std::string RouteWithPrefix(const std::string& route);

// The peer's allowed IPs for these routes: IPv4 entries, "/32" added where no prefix is given;
// default entries (IsDefaultRoute, the same for both tunnels) give "0.0.0.0/0" only with
// include_default and split off (and then one is added when none was listed). Other entries
// are not validated here.
std::vector<std::string> BuildAllowedIps(const std::vector<std::string>& routes, bool split,
                                         bool include_default);

// Appends each IPv4 DNS server as a /32 (unless already listed), so the tunnel carries it.
void AppendDnsAllowedIps(const std::vector<std::string>& dns_servers,
                         std::vector<std::string>* allowed_ips);
