// Temporary bodies so the class links while its layers land one by one.
#include "host/ssl/ssl_tunnel.h"

SslTunnelPlatform SslTunnelPlatform::Linux() { return {}; }
bool SslTunnel::TcpConnect(const std::string&, int, std::string* err) { SetError(err, "TcpConnect not available"); return false; }
bool SslTunnel::TlsHandshake(const std::string&, std::string*) { return false; }
bool SslTunnel::TlsReadSome(std::string*, std::string*) { return false; }
bool SslTunnel::TlsWrite(const void*, size_t, std::string*) { return false; }
void SslTunnel::CloseTls() {}
bool SslTunnel::SendCstpConnect(std::string*) { return false; }
bool SslTunnel::ReadCstpHeaders(std::string*) { return false; }
bool SslTunnel::LoadWintun(std::string*) { return false; }
bool SslTunnel::SetupTun(std::string*) { return false; }
void SslTunnel::CleanupTun() {}
void SslTunnel::WorkerThreadMain() { running_ = false; }
void SslTunnel::StopWorker() { running_ = false; if (worker_thread_.joinable()) worker_thread_.join(); }
bool SslTunnel::ApplyOsRoutes(bool, std::string*) { return false; }
bool SslTunnel::EnsureEndpointRoute(std::string*) { return true; }
bool SslTunnel::RemoveAllRoutes() { route_entries_.clear(); return true; }
bool SslTunnel::ApplyNetworkConfig(const std::vector<std::string>&, const std::vector<std::string>&, int, bool, std::string*) { return false; }
bool SslTunnel::ApplyDefaultRoute(std::string*) { return false; }
