/*
 * Builds the concrete tunnels behind the control interfaces; the caller owns each one.
 */
#include "host/ui/tunnel_factory.h"

#include "host/ssl/ssl_tunnel.h"
#include "host/wireguard/wg_tunnel.h"

std::unique_ptr<SslTunnelControl> MakeSslTunnel() { return std::make_unique<SslTunnel>(); }
std::unique_ptr<WgTunnelControl> MakeWgTunnel() { return std::make_unique<WgTunnel>(); }
