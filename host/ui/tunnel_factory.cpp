#include "host/ui/tunnel_factory.h"

#include "host/ssl/ssl_tunnel.h"

namespace {

// Stand-in until the real WireGuard tunnel is part of the build: every operation fails.
constexpr char kWgMissing[] = "WireGuard tunnel is not part of this build";

class MissingWgTunnel : public WgTunnelControl {
 public:
  bool Connect(const WgConfig&, std::string* err) override { return Fail(err); }
  bool Disconnect(std::string*) override { return true; }
  std::string Status() override { return "disconnected"; }
  std::string LastError() override { return kWgMissing; }
  bool Stats(uint64_t* rx, uint64_t* tx, std::string* err) override {
    *rx = *tx = 0;
    return Fail(err);
  }
  bool ApplyNetworkConfig(const std::vector<std::string>&, const std::vector<std::string>&, int,
                          bool, std::string* err) override {
    return Fail(err);
  }
  bool ApplyDefaultRoute(std::string* err) override { return Fail(err); }
  bool PingGateway(const std::string&, std::string* err) override { return Fail(err); }
  bool GenerateKeyPair(std::string*, std::string*, std::string* err) override { return Fail(err); }

 private:
  static bool Fail(std::string* err) {
    if (err) *err = kWgMissing;
    return false;
  }
};

}  // namespace

std::unique_ptr<SslTunnelControl> MakeSslTunnel() { return std::make_unique<SslTunnel>(); }
std::unique_ptr<WgTunnelControl> MakeWgTunnel() { return std::make_unique<MissingWgTunnel>(); }
