/*
 * Builds the text of the CONNECT request that opens the tunnel and checks it before it is sent.
 * BuildCstpConnectRequest writes one header per line from its inputs and ends with a blank line;
 * CheckCstpRequest then looks at the finished text. The builder does not screen its inputs, so a
 * caller runs HasLineBreak on the host, cookie and client name first.
 */
#include "host/ssl/cstp/cstp_request.h"
#include "platform/crypto/wipe.h"

#include <unistd.h>

#include <cstdio>

std::string CookieHeaderValue(const std::string& c) {
  size_t at = c.find("webvpn=");
  if (c.size() >= 7 && at != std::string::npos) {
    size_t end = c.find(';', at);
    return c.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  // A bare Base64 value carries '=' only as trailing padding; it is not a "name=value" pair.
  size_t eq = c.find('=');
  // "abc==" has nothing but '=' from its first '=' on, so it counts as a bare value and becomes
  // "webvpn=abc=="; "name=abc" is returned as it is.
  bool padding = eq != std::string::npos && c.find_first_not_of('=', eq) == std::string::npos;
  if (!c.empty() && eq != std::string::npos && !padding) return c;
  return "webvpn=" + c;
}

std::string CstpHostValue(const std::string& host, uint32_t port) {
  return port == 443 ? host : host + ":" + std::to_string(port);
}

using platform::crypto::WipeSecret;

std::string BuildCstpConnectRequest(const CstpRequestInputs& in) {
  // The request carries the cookie and the master secret: it is built in one buffer that
  // never grows (a grown buffer would leave a copy behind), and every piece is wiped.
  std::string r;
  r.reserve(1024 + in.cookie.size() + in.host.size() + in.clientName.size());
  auto line = [&r](std::string s) {
    r.append(s).append("\r\n");
    WipeSecret(s);
  };
  line("CONNECT /CSCOSSLC/tunnel HTTP/1.1");
  line("Host: " + CstpHostValue(in.host, in.port));
  line("User-Agent: AnyConnect CiscoVPNAgent for Windows 4.10.05095");
  {
    std::string cookie = CookieHeaderValue(in.cookie);
    line("Cookie: " + cookie);
    WipeSecret(cookie);
  }
  line("X-CSTP-Version: 1");
  line("X-CSTP-Hostname: " + in.clientName);
  line("X-CSTP-MTU: " + std::to_string(in.mtu));
  line("X-CSTP-Address-Type: IPv4");
  line("X-CSTP-Base-MTU: 1500");
  line("X-CSTP-Full-IPv6-Capability: false");
  line(std::string("X-DTLS-CipherSuite: ") + kCstpDtlsCipherSuite);
  line(std::string("X-DTLS12-CipherSuite: ") + kCstpDtls12CipherSuite);
  if (in.masterSecret) {
    std::string hex;
    hex.reserve(2 * in.masterSecret->size());
    char b[3];
    for (uint8_t v : *in.masterSecret) {
      std::snprintf(b, sizeof b, "%02X", v);
      hex += b;
    }
    WipeSecret(b);
    std::string header = "X-DTLS-Master-Secret: ";
    header.reserve(header.size() + hex.size());
    header += hex;
    WipeSecret(hex);
    // Moving hands the buffer to line, which wipes it; a copy would leave the hex secret behind in
    // header.
    line(std::move(header));
  }
  line("");
  return r;
}

std::string CheckCstpRequest(const std::string& r) {
  static const std::string kStart = "CONNECT /CSCOSSLC/tunnel HTTP/1.1";
  if (r.size() < 33 || r.find('\r') == std::string::npos || r.compare(0, kStart.size(), kStart) != 0)
    return "CSTP request malformed (CRLF build bug)";
  if (r.find("\\r") != std::string::npos)
    return "CSTP request contains literal backslash-r (CRLF build bug)";
  return "";
}

bool HasLineBreak(const std::string& value) {
  // The explicit length 3 is needed: without it the string would end at the NUL and NUL would not
  // be searched for.
  return value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

std::string LocalHostName() {
  char buf[256] = {};
  // One byte less than the zeroed buffer is offered, so the name stays terminated even when it is
  // cut.
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0) return "Linux";
  return buf;
}
