// One rtnetlink request on its own socket (libmnl): send, then hand every reply message to a
// callback until the dump ends or the kernel acknowledges. Per-request sockets keep callers
// on different threads apart with no shared state.
#pragma once

#include <libmnl/libmnl.h>

#include <functional>
#include <string>

#include "platform/sys_error.h"

namespace platform::net {

// Room for one request with its attributes.
struct NetlinkBuffer {
  alignas(nlmsghdr) char data[8192];
  // A request header of type with flags (NLM_F_REQUEST added) and an extra header of size.
  nlmsghdr* Start(uint16_t type, uint16_t flags, size_t extra_size, void** extra);
};

// Sends the request and waits (bounded) for the dump or the acknowledgement (requests that
// are no dump get NLM_F_ACK added). on_message sees each data message; returning false stops
// with EPROTO. A dump that the kernel marks as interrupted is asked for again after
// on_restart (drop what was collected).
SysError NetlinkRequest(nlmsghdr* request,
                        const std::function<bool(const nlmsghdr*)>& on_message = {},
                        const std::function<void()>& on_restart = {});

// Attributes of a message after its fixed header: table indexed by type, up to max. Returns
// the fixed header, or null with an empty table when the message is too short to hold it.
const void* NetlinkAttributes(const nlmsghdr* nlh, size_t header_size, const nlattr** table,
                              uint16_t max);
// The value of a present attribute whose payload is exactly a u32.
bool AttrU32(const nlattr* attr, uint32_t* out);
// The text of a present attribute whose payload ends in a NUL.
bool AttrString(const nlattr* attr, std::string* out);

}  // namespace platform::net
