/*
 * Asks the generic netlink controller for the WireGuard family by name and reports whether it
 * answered with a description. The request and the reply share one buffer, and the socket closes
 * itself on every return.
 */
#include "platform/wireguard/kernel_probe.h"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/wireguard.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace platform::wireguard {

bool KernelWireGuardAvailable() {
  std::unique_ptr<mnl_socket, int (*)(mnl_socket*)> nl(mnl_socket_open2(NETLINK_GENERIC, SOCK_CLOEXEC),
                                                      mnl_socket_close);
  if (!nl || mnl_socket_bind(nl.get(), 0, MNL_SOCKET_AUTOPID) < 0) return false;
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* h = mnl_nlmsg_put_header(buf);
  h->nlmsg_type = GENL_ID_CTRL;
  h->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  h->nlmsg_seq = 1;
  auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(h, sizeof(genlmsghdr)));
  g->cmd = CTRL_CMD_GETFAMILY;
  g->version = 1;
  mnl_attr_put_strz(h, CTRL_ATTR_FAMILY_NAME, WG_GENL_NAME);
  if (mnl_socket_sendto(nl.get(), h, h->nlmsg_len) < 0) return false;
  // An unknown family answers with an error (ENOENT); a known one with its description.
  ssize_t n = mnl_socket_recvfrom(nl.get(), buf, sizeof buf);
  if (n <= 0) return false;
  // The reply must match sequence number 1 and this socket's port. A netlink error makes the
  // result -1, so an unknown family gives false.
  return mnl_cb_run(buf, size_t(n), 1, mnl_socket_get_portid(nl.get()), nullptr, nullptr) >= 0;
}

}  // namespace platform::wireguard
