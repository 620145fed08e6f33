// The resolver of a network with the internet behind it, as a client namespace's resolv.conf
// names it: dnsmasq in a namespace of the test, on one address. Every public name has an
// address (the one given: a host on the network's far side), other record types of a public
// name have no data, and names under the reserved suffixes (example, invalid, test, localhost,
// local) do not exist (NXDOMAIN), nor do the names a test says the network does not know.
//
//   rig::PublicResolver dns(gw, link.addr_b, link.addr_b);
//   client.WriteEtcFile("resolv.conf", dns.ResolvConf());
//   ... EXPECT_GT(dns.QueriesFor("www.baidu.com"), 0);
#pragma once

#include <string>
#include <vector>

#include "rig/rig.h"

namespace rig {

class PublicResolver {
 public:
  // Listens on listen_address (an address of ns), port 53; throws RigError.
  PublicResolver(const Netns& ns, const std::string& listen_address, const std::string& answer,
                 const std::vector<std::string>& unknown_names = {});
  PublicResolver(const PublicResolver&) = delete;
  PublicResolver& operator=(const PublicResolver&) = delete;

  const std::string& address() const { return address_; }
  // "nameserver ADDRESS\n"
  std::string ResolvConf() const { return "nameserver " + address_ + "\n"; }
  // How many queries of any type for name it has had.
  int QueriesFor(const std::string& name) const;

 private:
  std::string address_;
  Peer dnsmasq_;
};

}  // namespace rig
