// The DTLS clients against ocserv, one gateway mode each, driven by a bare CSTP session:
// the handshake completes and a DPD request over DTLS is answered.
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "host/ssl/dtls/dtls_legacy_client.h"
#include "host/ssl/dtls/dtls_psk_client.h"
#include "rig/ocserv_gateway.h"

namespace {

using rig::DtlsMode;

// Sent as X-DTLS-CipherSuite, while kOffer12 goes out as X-DTLS12-CipherSuite. Both lists carry
// PSK-NEGOTIATE beside ordinary suites, so the same offer serves the PSK and the legacy gateway.
const char* kOffer =
    "PSK-NEGOTIATE:OC-DTLS1_2-AES256-GCM:OC-DTLS1_2-AES128-GCM:AES256-SHA:AES128-SHA:"
    "DES-CBC3-SHA";
const char* kOffer12 =
    "PSK-NEGOTIATE:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:AES256-GCM-SHA384";

// A DPD request over the channel comes back as a DPD response with the same bytes.
void ExpectDpdAnswered(DtlsTransport& t) {
  // The first byte is the packet type, 0x03 for a request and 0x04 for its response; the rest is
  // the payload to be echoed.
  const uint8_t dpd[5] = {0x03, 'p', 'i', 'n', 'g'};
  uint8_t buf[65536];
  // Datagrams can be lost, so the request is sent up to three times, each followed by 1000 reads 2
  // ms apart: about two seconds a round, six in all.
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(t.Write(dpd, sizeof(dpd)), 5);
    for (int i = 0; i < 1000; ++i) {
      int n = t.Read(buf, sizeof(buf));
      ASSERT_GE(n, 0);
      // A read of 0 means nothing has arrived yet, and packets of other types are passed over; a
      // negative result fails the test.
      if (n > 0 && buf[0] == 0x04) {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 1), n - 1), "ping");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ADD_FAILURE() << "no DPD response over DTLS";
}

// Turns "0AFF" into 0x0A, 0xFF. An odd last digit is dropped, and an empty header gives an empty
// vector, which the legacy branch checks for.
std::vector<uint8_t> HexBytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// An empty offer string leaves its header out of the request altogether.
struct Case {
  const char* name;
  DtlsMode mode;
  const char* offer;
  const char* offer12;
};

class DtlsClients : public ::testing::TestWithParam<Case> {};

// The CSTP session comes first because its reply headers supply the port and the session or app id
// for DTLS. The probe stays open through the DPD exchange.
TEST_P(DtlsClients, HandshakeAndDpdAgainstOcserv) {
  TBQ_REQUIRE_ROOT();
  const Case& c = GetParam();
  rig::Netns client("dtlscli"), gwns("dtlsgw");
  rig::Veth link(client, gwns, "up0", "down0");
  rig::OcservOptions o;
  o.listen_address = link.addr_b;
  o.tcp_port = o.udp_port = 4443;
  o.dtls = c.mode;
  o.dpd = 10;
  o.keepalive = 60;
  o.switch_to_tcp_timeout = 25;
  o.ipv4_network = "198.19.150.0/24";
  o.routes = {"198.19.151.1/255.255.255.255"};
  rig::OcservGateway gw(gwns, o);
  const std::string gwAddr = link.addr_b;
  ::testing::AssertionResult ok = rig::InNetns(client, [&] {
    // A fresh master secret for the legacy session; the PSK mode ignores it.
    uint8_t master[48];
    ASSERT_EQ(RAND_bytes(master, sizeof master), 1);
    // 96 hex digits and a terminator. Each snprintf writes two digits and a NUL, which the next
    // one overwrites.
    char hex[97] = {};
    for (int i = 0; i < 48; ++i) std::snprintf(hex + 2 * i, 3, "%02X", master[i]);
    std::vector<std::string> offer = {"X-CSTP-MTU: 1399", "X-CSTP-Full-IPv6-Capability: false"};
    if (*c.offer) offer.push_back(std::string("X-DTLS-CipherSuite: ") + c.offer);
    if (*c.offer12) offer.push_back(std::string("X-DTLS12-CipherSuite: ") + c.offer12);
    offer.push_back(std::string("X-DTLS-Master-Secret: ") + hex);
    rig::CstpProbe s(gw.LoginRequestFor(), gw.LoginCookie(), offer);
    ASSERT_TRUE(s.connected()) << s.status_line() << s.error();
    for (const char* k : {"X-DTLS-Port", "X-DTLS-CipherSuite", "X-DTLS12-CipherSuite",
                          "X-DTLS-DPD", "X-DTLS-Keepalive", "X-DTLS-MTU"})
      if (!s.Header(k).empty()) rig::Note(std::string(k) + ": " + s.Header(k));
    // A missing header reads as 0 here and is caught by the next check.
    int port = std::atoi(s.Header("X-DTLS-Port").c_str());
    ASSERT_GT(port, 0);
    std::string err;
    if (c.mode == DtlsMode::kPsk) {
      ASSERT_FALSE(s.Header("X-DTLS-App-ID").empty());
      std::vector<uint8_t> appId = HexBytes(s.Header("X-DTLS-App-ID"));
      uint8_t psk[32];
      // The key is derived from the live TLS connection of the CSTP session, so nothing secret is
      // sent for it; the app id tells the gateway which session the handshake belongs to.
      ASSERT_TRUE(ExportPsk(s.ssl(), psk, &err)) << err;
      DtlsPskClient dtls;
      ASSERT_TRUE(dtls.Connect(gwAddr, port, psk, 32, appId.data(), appId.size(), "", &err))
          << err;
      ExpectDpdAnswered(dtls);
    } else {
      // Here the gateway names the session, and the client joins that id to the master secret it
      // sent in its own request, so both ends hold the same session.
      std::vector<uint8_t> sid = HexBytes(s.Header("X-DTLS-Session-ID"));
      ASSERT_FALSE(sid.empty());
      // The tunnel's rule: a DTLS12 header's value wins over the old header's.
      bool dtls12 = !s.Headers("X-DTLS12-CipherSuite").empty();
      std::string cipher =
          dtls12 ? s.Header("X-DTLS12-CipherSuite") : s.Header("X-DTLS-CipherSuite");
      DtlsLegacyClient dtls;
      ASSERT_TRUE(dtls.Connect(gwAddr, port, master, 48, sid.data(), sid.size(), cipher, dtls12,
                               "", &err))
          << err;
      ExpectDpdAnswered(dtls);
    }
  });
  EXPECT_TRUE(ok);  // the gateway prints its log tail when the test failed
}

// LegacyDtls12OldHeader offers a DTLS 1.2 suite through the old header alone, and LegacyDtls09
// offers only the AES-SHA suites there. The case name becomes part of the test's name, so it may
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Modes, DtlsClients,
    ::testing::Values(Case{"PskOnly", DtlsMode::kPsk, kOffer, kOffer12},
                      Case{"LegacyDtls12", DtlsMode::kLegacy, kOffer, kOffer12},
                      Case{"LegacyDtls12OldHeader", DtlsMode::kLegacy,
                           "OC-DTLS1_2-AES128-GCM:AES128-SHA", ""},
                      Case{"LegacyDtls09", DtlsMode::kLegacy, "AES256-SHA:AES128-SHA", ""}),
    [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

}  // namespace
