// The DTLS clients against ocserv, one gateway mode each, driven by a bare CSTP session:
// the handshake completes and a DPD request over DTLS is answered.
#include <chrono>
#include <thread>

#include "dtls_gateway.h"
#include "host/ssl/dtls_legacy_client.h"
#include "host/ssl/dtls_psk_client.h"

namespace {

using dtlstest::CstpSession;
using dtlstest::Gateway;
using dtlstest::Mode;

const char* kOffer =
    "PSK-NEGOTIATE:OC-DTLS1_2-AES256-GCM:OC-DTLS1_2-AES128-GCM:AES256-SHA:AES128-SHA:"
    "DES-CBC3-SHA";
const char* kOffer12 =
    "PSK-NEGOTIATE:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:AES256-GCM-SHA384";

// A DPD request over the channel comes back as a DPD response with the same bytes.
void ExpectDpdAnswered(DtlsTransport& t) {
  const uint8_t dpd[5] = {0x03, 'p', 'i', 'n', 'g'};
  uint8_t buf[65536];
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(t.Write(dpd, sizeof(dpd)), 5);
    for (int i = 0; i < 1000; ++i) {
      int n = t.Read(buf, sizeof(buf));
      ASSERT_GE(n, 0);
      if (n > 0 && buf[0] == 0x04) {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 1), n - 1), "ping");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ADD_FAILURE() << "no DPD response over DTLS";
}

struct Case {
  const char* name;
  Mode mode;
  const char* offer;
  const char* offer12;
};

class DtlsClients : public ::testing::TestWithParam<Case> {};

TEST_P(DtlsClients, HandshakeAndDpdAgainstOcserv) {
  TBQ_REQUIRE_ROOT();
  const Case& c = GetParam();
  rig::Netns client("dtlscli"), gw("dtlsgw");
  rig::Veth link(client, gw, "up0", "down0");
  Gateway gateway(gw, link.addr_b, c.mode);
  const std::string gwAddr = link.addr_b;
  ::testing::AssertionResult ok = rig::InNetns(client, [&] {
    CstpSession s;
    std::string err;
    ASSERT_TRUE(s.Open(gwAddr, &err)) << err;
    ASSERT_TRUE(s.Login(&err)) << err;
    ASSERT_TRUE(s.Connect(c.offer, c.offer12, &err)) << err;
    for (const auto& [k, v] : s.headers)
      if (k.rfind("X-DTLS", 0) == 0 && k != "X-DTLS-Session-ID" && k != "X-DTLS-App-ID")
        rig::Note(k + ": " + v);
    int port = std::atoi(s.headers["X-DTLS-Port"].c_str());
    ASSERT_GT(port, 0);
    if (c.mode == Mode::kPskOnly) {
      ASSERT_FALSE(s.headers["X-DTLS-App-ID"].empty());
      std::vector<uint8_t> appId = CstpSession::HexBytes(s.headers["X-DTLS-App-ID"]);
      uint8_t psk[32];
      ASSERT_TRUE(ExportPsk(s.ssl(), psk, &err)) << err;
      DtlsPskClient dtls;
      ASSERT_TRUE(dtls.Connect(gwAddr, port, psk, 32, appId.data(), appId.size(), "", &err))
          << err;
      ExpectDpdAnswered(dtls);
    } else {
      std::vector<uint8_t> sid = CstpSession::HexBytes(s.headers["X-DTLS-Session-ID"]);
      ASSERT_FALSE(sid.empty());
      // The tunnel's rule: a DTLS12 header's value wins over the old header's.
      bool dtls12 = s.headers.count("X-DTLS12-CipherSuite") > 0;
      std::string cipher =
          dtls12 ? s.headers["X-DTLS12-CipherSuite"] : s.headers["X-DTLS-CipherSuite"];
      DtlsLegacyClient dtls;
      ASSERT_TRUE(dtls.Connect(gwAddr, port, s.master(), 48, sid.data(), sid.size(), cipher,
                               dtls12, "", &err))
          << err;
      ExpectDpdAnswered(dtls);
    }
  });
  EXPECT_TRUE(ok) << gateway.Log().substr(gateway.Log().size() > 3000 ? gateway.Log().size() - 3000 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DtlsClients,
    ::testing::Values(Case{"PskOnly", Mode::kPskOnly, kOffer, kOffer12},
                      Case{"LegacyDtls12", Mode::kLegacyOnly, kOffer, kOffer12},
                      Case{"LegacyDtls12OldHeader", Mode::kLegacyOnly,
                           "OC-DTLS1_2-AES128-GCM:AES128-SHA", ""},
                      Case{"LegacyDtls09", Mode::kLegacyOnly, "AES256-SHA:AES128-SHA", ""}),
    [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

}  // namespace
