// The tunnel's copy of the legacy master secret is wiped once the upgrade has taken what it
// needs, on every path through the method choice.
#include <gtest/gtest.h>

#include <algorithm>

#include "host/ssl/ssl_tunnel.h"
#include "platform/testing/fake_system_dns.h"
#include "tests/unit/host/ssl/ssl_tunnel_access.h"

TEST(DtlsUpgradeSecretTest, TunnelKeepsNoMasterSecretAfterTheChoice) {
  platform::dns::FakeSystemDns dns;
  struct Case {
    const char* name;
    int port;
    const char* cipher;
    std::vector<uint8_t> sessionId;
  } cases[] = {
      {"no DTLS port", 0, "AES128-SHA", {1, 2}},
      {"neither PSK nor legacy", 443, "AES256-GCM-SHA384", {}},
      {"PSK without a TLS connection", 443, "PSK-NEGOTIATE", {}},
      {"legacy without a session id", 443, "AES128-SHA", {}},
      {"legacy upgrade started", 443, "AES128-SHA", {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SslTunnel::Deps p;
    p.dns = &dns;
    SslTunnel t(std::move(p));
    SslTunnelTestAccess::Offer(t, c.port, c.cipher, c.sessionId);
    SslTunnelTestAccess::StartDtls(t);
    EXPECT_TRUE(SslTunnelTestAccess::MasterWiped(t)) << c.name;
    EXPECT_EQ(t.DataTransport(), Transport::kNone) << c.name;
  }
}
