/*
 * Pins the text of the CONNECT request that opens a CSTP tunnel and the checks made around it. One
 * request is compared as a whole, so header order and line ends count as much as values. The other
 * tests cover optional parts, the choice of cookie, the check of a finished request and the search
 * for line breaks in values.
 */
#include "host/ssl/cstp/cstp_request.h"

#include <gtest/gtest.h>

namespace {

TEST(CstpRequest, ExactBytesWithPortAndMasterSecret) {
  std::array<uint8_t, 48> secret{};
  // The cast wraps at 256: byte 19 is 0xFF and byte 20 is 0x04. Values below 0x10 show that each
  // byte is written as two digits, leading zero included.
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(i * 5 + 0xA0);
  CstpRequestInputs in;
  in.host = "vpn.example.test";
  in.port = 8443;
  in.cookie = "lang=en; webvpn=ABC123; path=/";
  in.clientName = "desk-7";
  in.mtu = 1399;
  in.masterSecret = &secret;
  std::string hex;
  for (uint8_t b : secret) {
    char s[3];
    snprintf(s, sizeof s, "%02X", b);
    hex += s;
  }
  EXPECT_EQ(BuildCstpConnectRequest(in),
            "CONNECT /CSCOSSLC/tunnel HTTP/1.1\r\n"
            "Host: vpn.example.test:8443\r\n"
            "User-Agent: AnyConnect CiscoVPNAgent for Windows 4.10.05095\r\n"
            "Cookie: webvpn=ABC123\r\n"
            "X-CSTP-Version: 1\r\n"
            "X-CSTP-Hostname: desk-7\r\n"
            "X-CSTP-MTU: 1399\r\n"
            "X-CSTP-Address-Type: IPv4\r\n"
            "X-CSTP-Base-MTU: 1500\r\n"
            "X-CSTP-Full-IPv6-Capability: false\r\n"
            "X-DTLS-CipherSuite: PSK-NEGOTIATE:OC-DTLS1_2-AES256-GCM:OC-DTLS1_2-AES128-GCM:"
            "AES256-SHA:AES128-SHA\r\n"
            "X-DTLS12-CipherSuite: PSK-NEGOTIATE:ECDHE-ECDSA-AES256-GCM-SHA384:"
            "ECDHE-RSA-AES256-GCM-SHA384:AES256-GCM-SHA384\r\n"
            "X-DTLS-Master-Secret: " + hex + "\r\n"
            "\r\n");
  EXPECT_EQ(hex.size(), 96u);
}

TEST(CstpRequest, DefaultPortAndNoSecretLeaveThoseOut) {
  CstpRequestInputs in;
  in.host = "198.18.0.2";
  in.cookie = "XYZ";
  in.clientName = "h";
  std::string r = BuildCstpConnectRequest(in);
  // Searching with the line breaks on both sides matches the whole header line, so a port appended
  // to the host would fail here.
  EXPECT_NE(r.find("\r\nHost: 198.18.0.2\r\n"), std::string::npos);
  EXPECT_NE(r.find("\r\nCookie: webvpn=XYZ\r\n"), std::string::npos);
  EXPECT_EQ(r.find("Master-Secret"), std::string::npos);
  EXPECT_EQ(r.substr(r.size() - 4), "\r\n\r\n");
  EXPECT_EQ(CheckCstpRequest(r), "");
}

// A webvpn pair is picked out of a longer cookie string, another name=value pair is kept as it is,
// and a bare token gets the webvpn name. The token ending in "==" shows that an equals sign alone
// does not make a value a pair.
TEST(CstpRequest, CookieHeaderValue) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"webvpn=ABC", "webvpn=ABC"},
      {"a=1; webvpn=ABC; b=2", "webvpn=ABC"},
      {"a=1;webvpn=ABC", "webvpn=ABC"},
      {"session=xyz", "session=xyz"},
      {"ABCDEF", "webvpn=ABCDEF"},
      {"AGj/1rOFs2+Q==", "webvpn=AGj/1rOFs2+Q=="},
      {"", "webvpn="},
  };
  for (const Case& c : cases) EXPECT_EQ(CookieHeaderValue(c.in), c.out) << c.in;
}

TEST(CstpRequest, CheckRefusesMalformedRequests) {
  EXPECT_EQ(CheckCstpRequest("CONNECT /CSCOSSLC/tunnel HTTP/1.1"),
            "CSTP request malformed (CRLF build bug)");
  EXPECT_EQ(CheckCstpRequest("GET / HTTP/1.1\r\nHost: somewhere.example\r\n\r\n"),
            "CSTP request malformed (CRLF build bug)");
  // Here "\\r" puts a backslash and the letter r into the text. Line ends and request line are in
  // order, so this gets its own message.
  EXPECT_EQ(CheckCstpRequest("CONNECT /CSCOSSLC/tunnel HTTP/1.1\r\nCookie: a\\rb\r\n\r\n"),
            "CSTP request contains literal backslash-r (CRLF build bug)");
}

TEST(CstpRequest, LineBreaksInValuesAreDetected) {
  for (const char* v : {"abc\r\nX-Evil: 1", "abc\n", "\rabc"}) EXPECT_TRUE(HasLineBreak(v)) << v;
  // A zero byte counts as a break too. The length of 3 is needed, or the string would end after
  // "a".
  EXPECT_TRUE(HasLineBreak(std::string("a\0b", 3)));
  EXPECT_FALSE(HasLineBreak("webvpn=ABC; path=/"));
}

}  // namespace
