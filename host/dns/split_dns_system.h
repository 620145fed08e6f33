// The host's one SystemDns: resolv.conf, with its backup in the debug log's folder. The real
// Deps of both tunnels and the start-up repair hand it on; tests hand on a double instead.
#pragma once

#include "platform/dns/system_dns.h"

platform::dns::SystemDns& HostSystemDns();
