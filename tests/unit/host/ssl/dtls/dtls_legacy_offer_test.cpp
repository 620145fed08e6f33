// The legacy DTLS upgrade runs only on a suite the CONNECT request offered: a gateway that
// answers with any other (a NULL cipher among them) leaves the data channel on TLS at once.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "host/debug_log.h"
#include "host/ssl/dtls/dtls_upgrade_install.h"
#include "host/ssl/ssl_tunnel.h"
#include "platform/testing/fake_system_dns.h"
#include "tests/unit/host/ssl/ssl_tunnel_access.h"

namespace {

int LogLinesWith(const std::string& text) {
  int n = 0;
  // The older file too: the log may turn meanwhile.
  for (const std::string& path : {DebugLogPath() + ".1", DebugLogPath()}) {
    std::ifstream f(path);
    for (std::string l; std::getline(f, l);) n += l.find(text) != std::string::npos;
  }
  return n;
}

TEST(DtlsLegacyOffer, OnlyOfferedAesSuitesInTheirOwnHeader) {
  struct Case {
    const char* name;
    bool dtls12Header;
    bool offered;
  } cases[] = {
      {"AES256-SHA", false, true},
      {"AES128-SHA", false, true},
      {"OC-DTLS1_2-AES256-GCM", false, true},
      {"OC-DTLS1_2-AES128-GCM", false, true},
      {"AES256-GCM-SHA384", true, true},
      {"ECDHE-RSA-AES256-GCM-SHA384", true, true},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", true, true},
      {"NULL-SHA", false, false},
      {"NULL-SHA256", true, false},
      {"NULL-MD5", false, false},
      {"eNULL", false, false},
      {"DES-CBC3-SHA", false, false},
      {"PSK-NEGOTIATE", false, false},
      {"AES256-GCM-SHA384", false, false},  // offered only in the DTLS 1.2 header
      {"AES256-SHA", true, false},          // offered only in the old header
      {"AES128-SHA:NULL-SHA", false, false},
      {"ALL:@SECLEVEL=0", false, false},
      {"aes256-sha", false, false},
      {"AES256-SHA ", false, false},
      {"AES", false, false},
      {"", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsOfferedLegacyCipher(c.name, c.dtls12Header), c.offered)
        << c.name << " dtls12=" << c.dtls12Header;
}

// Through the real exchange: our request, the gateway's answer with a session id and a cipher,
// then the upgrade's choice.
TEST(DtlsLegacyOffer, AnAnswerNamingANullCipherStartsNoHandshake) {
  struct Case {
    const char* header;
    std::string cipher;
    bool started;
    std::string logged;  // the cipher as the refusal shows it
  } cases[] = {
      {"X-DTLS-CipherSuite", "NULL-SHA", false, "NULL-SHA"},
      {"X-DTLS12-CipherSuite", "NULL-SHA256", false, "NULL-SHA256"},
      {"X-DTLS-CipherSuite", "NULL-SHA\x1b]0;owned\x07", false, "NULL-SHA\\x1b]0;owned\\x07"},
      {"X-DTLS-CipherSuite", "AES256-GCM-SHA384", false, "AES256-GCM-SHA384"},
      {"X-DTLS-CipherSuite", "AES128-SHA", true, ""},
      {"X-DTLS12-CipherSuite", "AES256-GCM-SHA384", true, ""},
  };
  for (const Case& c : cases) {
    platform::dns::FakeSystemDns dns;
    PskTlsPair pair;  // outlives the tunnel, which says goodbye on it
    ASSERT_TRUE(pair.Open());
    SslTunnel::Deps deps;
    deps.dns = &dns;
    deps.cleanupSettleMs = 0;
    SslTunnel tunnel(std::move(deps));
    SslTunnelTestAccess::AdoptTls(tunnel, pair.clientCtx, pair.client, pair.fds[0]);
    std::string err;
    ASSERT_TRUE(SslTunnelTestAccess::SendCstpConnect(tunnel, &err)) << err;
    const std::string answer = std::string("HTTP/1.1 200 CONNECTED\r\n") +
                               "X-CSTP-Address: 10.0.0.2\r\n"
                               "X-DTLS-Port: 443\r\n"
                               "X-DTLS-Session-ID: " + std::string(64, 'A') + "\r\n" +
                               c.header + ": " + c.cipher + "\r\n\r\n";
    ASSERT_EQ(SSL_write(pair.server, answer.data(), static_cast<int>(answer.size())),
              static_cast<int>(answer.size()));
    ASSERT_TRUE(SslTunnelTestAccess::ReadCstpHeaders(tunnel, &err)) << err;

    const std::string refusal = "DTLS skip: legacy cipher not offered cipher=[" + c.logged + "]";
    const int before = LogLinesWith(refusal);
    EXPECT_EQ(SslTunnelTestAccess::StartDtls(tunnel), c.started) << c.cipher;
    if (!c.started) {
      EXPECT_EQ(LogLinesWith(refusal), before + 1) << c.cipher;
    }
    EXPECT_TRUE(SslTunnelTestAccess::MasterWiped(tunnel)) << c.cipher;
  }
}

}  // namespace
