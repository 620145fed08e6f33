// The host's one SystemDns: resolv.conf, with its backup in the debug log's folder. Both
// tunnels and the start-up repair use it; tests put a double or a temp-file back end in.
#pragma once

#include "platform/dns/system_dns.h"

platform::dns::SystemDns& HostSystemDns();
// nullptr goes back to the real one.
void SetHostSystemDnsForTesting(platform::dns::SystemDns* dns);
