// Temporary bodies so the class links while its layers land one by one.
#include "host/ssl/ssl_tunnel.h"

SslTunnelPlatform SslTunnelPlatform::Linux() { SslTunnelPlatform p; p.tun = platform::tun::MakeLinuxDriver(); return p; }
// The bodies here that return false leave the error string unwritten, so a caller must not count
// on finding a reason there.
bool SslTunnel::LoadWintun(std::string*) { return false; }
bool SslTunnel::SetupTun(std::string*) { return false; }
void SslTunnel::CleanupTun() {}
bool SslTunnel::ApplyOsRoutes(bool, std::string*) { return false; }
bool SslTunnel::EnsureEndpointRoute(std::string*) { return true; }
// Only the list is emptied; no system call is made, so true says nothing about the system's
// routes.
bool SslTunnel::RemoveAllRoutes() { route_entries_.clear(); return true; }
bool SslTunnel::ApplyNetworkConfig(const std::vector<std::string>&, const std::vector<std::string>&, int, bool, std::string*) { return false; }
bool SslTunnel::ApplyDefaultRoute(std::string*) { return false; }
