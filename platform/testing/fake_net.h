// In-memory routes, links and addresses for unit tests, with kernel-like answers: EEXIST /
// EBUSY on add as LinuxRoutes gives them, ESRCH on a missing delete, longest-prefix best
// route. Fields are public so a test can arrange and inspect the table directly; set a fail_*
// errno to make that operation fail.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/net/addresses.h"
#include "platform/net/links.h"
#include "platform/net/routes.h"

namespace platform::net {

class FakeNet : public Routes, public Links, public Addresses {
 public:
  // Arranging. AddLink returns the new index (1, 2, ... unless given).
  uint32_t AddLink(const std::string& name, uint32_t index = 0, uint32_t mtu = 1500);
  void RemoveLink(uint32_t index);  // also its routes and addresses, as the kernel does
  // Appends a row as given (no checks), in table order.
  void PutRoute(uint32_t if_index, const std::string& prefix_text, const std::string& gateway,
                uint32_t metric);
  void PutAddress(uint32_t if_index, const std::string& cidr);

  // Routes
  SysError List(std::vector<Route>* out) override;
  SysError Add(const Route& route) override;
  SysError Delete(const Route& route) override;
  SysError Best(uint32_t destination, Route* out) override;
  // Links
  SysError List(std::vector<Link>* out) override;
  SysError ByName(const std::string& name, Link* out) override;
  SysError ByIndex(uint32_t index, Link* out) override;
  SysError SetUp(uint32_t index, bool up) override;
  SysError SetMtu(uint32_t index, uint32_t mtu) override;
  SysError Remove(uint32_t index) override;
  // Addresses
  SysError List(uint32_t if_index, std::vector<Address>* out) override;
  SysError Add(const Address& a) override;
  SysError Delete(const Address& a) override;

  // Rows on if_index with this prefix text (e.g. "0.0.0.0/0"), for assertions.
  std::vector<Route> RoutesTo(const std::string& prefix_text, uint32_t if_index = 0);

  std::recursive_mutex mu;
  std::vector<Route> routes;
  std::vector<Link> links;
  std::vector<Address> addresses;
  int fail_route_list = 0, fail_route_add = 0, fail_route_delete = 0, fail_best = 0;
  int fail_links = 0, fail_addresses = 0;
  std::vector<Route> added, deleted;  // successful changes, in order
  int route_list_calls = 0;
};

}  // namespace platform::net
