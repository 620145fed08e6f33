// The tunnels the host window hands to its VpnPlugin.
#pragma once

#include <memory>

#include "host/tunnel_interfaces.h"

std::unique_ptr<SslTunnelControl> MakeSslTunnel();
std::unique_ptr<WgTunnelControl> MakeWgTunnel();
