/*
 * Checks how the gateway's answer to the CONNECT request is split from the bytes after it, judged
 * by its status line and turned into tunnel settings. The parser also builds a log line from the
 * same headers, so the tests look at both results: the settings must hold the real values, while
 * the log must show secrets by length and addresses masked. Values that cannot be used leave their
 * field at zero or empty instead of failing the parse.
 */
#include "host/ssl/cstp/cstp_response.h"

#include <gtest/gtest.h>

namespace {

TEST(CstpResponse, ParsesAnOcservAnswer) {
  const std::string block =
      "HTTP/1.1 200 CONNECTED\r\n"
      "X-CSTP-Version: 1\r\n"
      "X-CSTP-Address:10.8.0.21\r\n"
      "X-CSTP-Netmask: 255.255.254.0\r\n"
      "X-CSTP-DNS: 10.0.0.53\r\n"
      "X-CSTP-DNS: 8.8.8.8\r\n"
      "X-CSTP-DNS:   1.1.1.1\r\n"
      "x-cstp-address: 10.9.9.9\r\n"
      "X-CSTP-MTU: 1434\r\n"
      "X-DTLS-Port: 4443 \r\n"
      "X-DTLS-Session-ID: 00ff10\r\n"
      "X-DTLS-App-ID: zz\r\n"
      "X-DTLS-CipherSuite: AES256-SHA\r\n"
      "X-DTLS12-CipherSuite: ECDHE-RSA-AES256-GCM-SHA384\r\n"
      "junk line\n"
      "Set-Cookie: webvpn=secretvalue";
  // The block mixes the usual with the odd: a missing or repeated space after the colon, a
  // trailing space, a repeated address, a line without a colon that ends in a bare line feed, and
  // a last line with no line end.
  CstpResponse r = ParseCstpHeaderBlock(block);
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 CONNECTED");
  // The later x-cstp-address line does not replace the first address.
  EXPECT_EQ(r.clientAddress, "10.8.0.21");
  EXPECT_EQ(r.prefixLen, 23u);
  EXPECT_EQ(r.dnsServers, (std::vector<std::string>{"10.0.0.53", "8.8.8.8", "1.1.1.1"}));
  EXPECT_EQ(r.mtu, 1434);
  EXPECT_EQ(r.dtlsPort, 4443);
  EXPECT_EQ(r.dtlsSessionId, (std::vector<uint8_t>{0x00, 0xff, 0x10}));
  // "zz" is not hex, so the id stays empty and the rest of the block is still read.
  EXPECT_TRUE(r.dtlsAppId.empty());
  EXPECT_EQ(r.dtlsCipherSuite, "ECDHE-RSA-AES256-GCM-SHA384");
  EXPECT_TRUE(r.dtlsCipherIsDtls12);
  // The status line and the line without a colon are not counted; repeated headers are.
  EXPECT_EQ(r.headerCount, 14);
  // Secrets appear only by length; addresses only masked.
  EXPECT_EQ(r.headerLog.find("secretvalue"), std::string::npos);
  EXPECT_NE(r.headerLog.find(" | Set-Cookie=<redacted len=18>"), std::string::npos);
  EXPECT_NE(r.headerLog.find(" | X-CSTP-Address=10.8.0.*"), std::string::npos);
  EXPECT_NE(r.headerLog.find(" | x-cstp-address=10.9.9.*"), std::string::npos);
  EXPECT_NE(r.headerLog.find(" [raw_no_colon]"), std::string::npos);
}

TEST(CstpResponse, PskOfferIsOnlyReplacedByAnotherPskOffer) {
  CstpResponse r = ParseCstpHeaderBlock(
      "HTTP/1.1 200 OK\r\nX-DTLS-CipherSuite: PSK-NEGOTIATE\r\n"
      "X-DTLS12-CipherSuite: AES256-GCM-SHA384");
  // The flag describes the suite that was kept, so it stays false although a DTLS12 header came
  // later. In the second answer the order is reversed, and the later plain header does not
  // displace the DTLS 1.2 suite.
  EXPECT_EQ(r.dtlsCipherSuite, "PSK-NEGOTIATE");
  EXPECT_FALSE(r.dtlsCipherIsDtls12);
  r = ParseCstpHeaderBlock(
      "HTTP/1.1 200 OK\r\nX-DTLS12-CipherSuite: AES128-GCM-SHA256\r\n"
      "X-DTLS-CipherSuite: AES128-SHA");
  EXPECT_EQ(r.dtlsCipherSuite, "AES128-GCM-SHA256");
  EXPECT_TRUE(r.dtlsCipherIsDtls12);
}

TEST(CstpResponse, StatusAndBlockSplit) {
  std::string block, left;
  ASSERT_TRUE(SplitCstpHeaderBlock("HTTP/1.1 200 OK\r\nA: b\r\n\r\nSTF\x01", &block, &left));
  EXPECT_EQ(block, "HTTP/1.1 200 OK\r\nA: b");
  // Tunnel bytes can arrive in the same read as the headers. They come back in left, without the
  // blank line, so that they are not lost to the frame parser.
  EXPECT_EQ(left, "STF\x01");
  // Without the blank line the block is not complete, even though its last header line is.
  EXPECT_FALSE(SplitCstpHeaderBlock("HTTP/1.1 200 OK\r\nA: b\r\n", &block, &left));
  EXPECT_EQ(CstpStatusLine("HTTP/1.1 401 Unauthorized\r\nX: y"), "HTTP/1.1 401 Unauthorized");
  EXPECT_TRUE(CstpStatusAccepted("HTTP/1.1 200 CONNECTED"));
  EXPECT_FALSE(CstpStatusAccepted("HTTP/1.1 401 Unauthorized"));
  EXPECT_FALSE(CstpStatusAccepted("20"));
  // The code is read exactly, in its place.
  for (const char* refused : {"HTTP/1.1 401 200", "HTTP/1.1 2000 OK", "HTTP/1.1 1200 OK",
                              "XTTP/1.1 200 OK", "HTTP/1.1  200 OK", "200 OK HTTP/1.1 200"}) {
    EXPECT_FALSE(CstpStatusAccepted(refused)) << refused;
  }
  // The reason phrase may be missing, and HTTP/1.0 is accepted as well.
  EXPECT_TRUE(CstpStatusAccepted("HTTP/1.0 200"));
}

// Zero means the gateway's value was not used. Spaces around a number are accepted, but "1400x"
// and "44 3" are refused whole instead of being read up to the odd character. A port too large for
// an int gives zero as well.
TEST(CstpResponse, GatewayValuesOutsideSaneBoundsAreNotUsed) {
  struct Case {
    const char* mtu;
    int usedMtu;
    const char* port;
    int usedPort;
  } cases[] = {
      {"1300", 1300, "443", 443},   {"575", 0, "0", 0},          {"9001", 0, "65536", 0},
      {"-1400", 0, "-1", 0},        {"1400x", 0, "44 3", 0},     {"", 0, "99999999999", 0},
      {" 1200 ", 1200, "65535", 65535},
  };
  for (const Case& c : cases) {
    CstpResponse r = ParseCstpHeaderBlock(std::string("HTTP/1.1 200 OK\r\nX-CSTP-MTU: ") +
                                          c.mtu + "\r\nX-DTLS-Port: " + c.port);
    EXPECT_EQ(r.mtu, c.usedMtu) << c.mtu;
    EXPECT_EQ(r.dtlsPort, c.usedPort) << c.port;
  }
  std::string block = "HTTP/1.1 200 OK";
  for (int i = 1; i <= 40; ++i) block += "\r\nX-CSTP-DNS: 10.0.0." + std::to_string(i);
  // Of the 40 servers offered, the first three are kept, in the order given.
  EXPECT_EQ(ParseCstpHeaderBlock(block).dnsServers,
            (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
}

// Header names match without regard to case, as x-cstp-netmask shows. A value due for address
// masking that has no dot, such as "nodots" or an IPv6 address, is logged by its length instead.
TEST(CstpResponse, RedactionTable) {
  const std::string v49(49, 'a'), v48(48, 'a');
  struct Case {
    std::string name, value, logged;
  } cases[] = {
      {"X-DTLS-CipherSuite", "PSK-NEGOTIATE", "PSK-NEGOTIATE"},
      {"X-CSTP-DPD", "90", "90"},
      {"x-cstp-netmask", "255.255.255.0", "255.255.255.0"},
      {"X-CSTP-Address-Type", "IPv4", "IPv4"},
      {"X-CSTP-Banner", "Welcome", "Welcome"},
      {"X-DTLS-Session-ID", std::string(64, 'F'), "<redacted len=64>"},
      {"X-DTLS-App-ID", "abcd", "<redacted len=4>"},
      {"Set-Cookie", "webvpn=x", "<redacted len=8>"},
      {"X-CSTP-Post-Auth-XML", "<x/>", "<redacted len=4>"},
      {"X-CSTP-DNS", "10.0.0.53", "10.0.0.*"},
      {"X-CSTP-Split-Include", "198.19.100.0/255.255.255.0", "198.19.100.0/255.255.255.*"},
      {"X-CSTP-Address-IP6", "fd00::5", "<redacted len=7>"},
      {"X-CSTP-Address", "nodots", "<redacted len=6>"},
      // Headers outside the known list show only their length, however short.
      {"X-Other", v48, "<redacted len=48>"},
      {"X-Other", v49, "<redacted len=49>"},
      {"X-Auth-Token", "abc", "<redacted len=3>"},
      {"X-CSTP-MTU", "1399", "1399"},
      {"Server", "ocserv", "ocserv"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactHeaderValue(c.name, c.value), c.logged) << c.name;
}

TEST(CstpResponse, HexAndNetmask) {
  EXPECT_EQ(HexDecode("0A ff\t1b\r\n"), (std::vector<uint8_t>{0x0a, 0xff, 0x1b}));
  // An odd number of digits or a character that is not hex gives an empty result, not the bytes
  // decoded so far.
  EXPECT_TRUE(HexDecode(std::string(63, 'a')).empty());
  EXPECT_TRUE(HexDecode("0g").empty());
  EXPECT_EQ(NetmaskPrefix("255.255.255.0"), 24u);
  // Counting stops at the first zero bit, so the ones in the third octet add nothing. Text that is
  // not a mask gives 32, a single host.
  EXPECT_EQ(NetmaskPrefix("255.0.255.0"), 8u);
  EXPECT_EQ(NetmaskPrefix("0.0.0.0"), 0u);
  EXPECT_EQ(NetmaskPrefix("not-a-mask"), 32u);
  EXPECT_EQ(MaskLastOctet("10.8.0.21"), "10.8.0.*");
}

}  // namespace
