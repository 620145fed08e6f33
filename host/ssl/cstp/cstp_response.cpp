/*
 * Turns the gateway's raw answer to CONNECT into a CstpResponse and a log text.
 * SplitCstpHeaderBlock first cuts the header block off the received bytes, CstpStatusLine and
 * CstpStatusAccepted judge its first line, and ParseCstpHeaderBlock reads the remaining lines.
 * Numbers that are malformed or out of range become 0 and undecodable hex becomes an empty vector,
 * so one bad header does not fail the parse. The functions share no state, and each header with a
 * colon passes through RedactHeaderValue on its way into the log text.
 */
#include "host/ssl/cstp/cstp_response.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdlib>

namespace {

bool Has(const std::string& s, const char* k) { return s.find(k) != std::string::npos; }

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string RedactedLen(const std::string& v) {
  return "<redacted len=" + std::to_string(v.size()) + ">";
}

// Cuts at LF and drops one CR before it, so CRLF and bare LF both work. The result has at least
// one entry: an empty block gives one empty line.
std::vector<std::string> SplitLines(const std::string& block) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = block.find('\n', start);
    std::string line = block.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// A whole decimal number of at most 9 digits (blanks around allowed), else -1.
int Decimal(const std::string& text) {
  size_t b = text.find_first_not_of(" \t");
  size_t e = text.find_last_not_of(" \t");
  if (b == std::string::npos) return -1;
  // For " 1399 " b is 1 and e is 4, which leaves the four characters "1399".
  const std::string digits = text.substr(b, e - b + 1);
  // Nine digits reach at most 999999999, which fits an int, so atoi below cannot overflow.
  if (digits.empty() || digits.size() > 9) return -1;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
  }
  return std::atoi(digits.c_str());
}

// DPD periods: a day at most; anything else counts as absent.
int Seconds(const std::string& text) {
  const int v = Decimal(text);
  // The -1 of a failed Decimal and a period such as 90000 both end as 0, the value for an absent
  // header.
  return v >= 0 && v <= 86400 ? v : 0;
}

void CaptureCipher(CstpResponse& r, const std::string& name, const std::string& value) {
  bool d = name == "X-DTLS12-CipherSuite";
  auto psk = [](const std::string& s) { return Has(s, "PSK") || Has(s, "psk"); };
  if (psk(value) || r.dtlsCipherSuite.empty()) {
    r.dtlsCipherSuite = value;
    r.dtlsCipherIsDtls12 = d;
  } else if (d && !psk(r.dtlsCipherSuite)) {
    r.dtlsCipherSuite = value;
    r.dtlsCipherIsDtls12 = true;
  }
}

}  // namespace

bool SplitCstpHeaderBlock(const std::string& buf, std::string* block, std::string* leftover) {
  // The four bytes of the separator belong to neither part. On false both outputs are left
  // untouched.
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  *block = buf.substr(0, end);
  *leftover = buf.substr(end + 4);
  return true;
}

std::string CstpStatusLine(const std::string& block) {
  std::string line = block.substr(0, block.find('\n'));
  size_t cr = line.find('\r');
  if (cr != std::string::npos) line.resize(cr);
  return line;
}

bool CstpStatusAccepted(const std::string& s) {
  // "HTTP/1.x 200 reason": the version, one blank, exactly the code 200, then the end or a
  // blank. A "200" anywhere else (a reason text, a longer code) is no acceptance.
  if (s.rfind("HTTP/1.", 0) != 0 || s.size() < 12) return false;
  if (s[7] != '0' && s[7] != '1') return false;
  if (s.compare(8, 4, " 200") != 0) return false;
  // "HTTP/1.1 200" is exactly 12 characters; in "HTTP/1.1 2000" the character at index 12 is '0',
  // so it is refused.
  return s.size() == 12 || s[12] == ' ';
}

CstpResponse ParseCstpHeaderBlock(const std::string& block) {
  CstpResponse r;
  std::vector<std::string> lines = SplitLines(block);
  r.statusLine = lines.empty() ? "" : lines[0];
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty()) continue;
    // Only the first colon separates name and value, so a value may hold colons itself, as an IPv6
    // address or a cipher list does.
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      // Only a marker is logged, since a line without a name cannot be judged for secrets.
      r.headerLog += " [raw_no_colon]";
      continue;
    }
    std::string name = line.substr(0, colon);
    size_t v = line.find_first_not_of(' ', colon + 1);
    std::string value = v == std::string::npos ? "" : line.substr(v);
    r.headerLog += " | " + name + "=" + RedactHeaderValue(name, value);
    r.headerCount++;
    if (name == "X-CSTP-Address") {
      r.clientAddress = value;
    } else if (name == "X-CSTP-Netmask") {
      r.netmask = value;
    } else if (name == "X-CSTP-DNS") {
      // A few servers are all resolv.conf uses; more would only be a gateway's flood.
      if (r.dnsServers.size() < kMaxCstpDnsServers) r.dnsServers.push_back(value);
    } else if (name == "X-CSTP-MTU") {
      // Outside sane bounds the gateway's value is ignored and the requested MTU stays.
      const int mtu = Decimal(value);
      r.mtu = mtu >= kMinCstpMtu && mtu <= kMaxCstpMtu ? mtu : 0;
    } else if (name == "X-DTLS-Port") {
      // Not a port: no DTLS, the tunnel stays on TLS.
      const int port = Decimal(value);
      r.dtlsPort = port >= 1 && port <= 65535 ? port : 0;
    } else if (name == "X-CSTP-DPD") {
      r.cstpDpd = Seconds(value);
    } else if (name == "X-DTLS-DPD") {
      r.dtlsDpd = Seconds(value);
    } else if (name == "X-DTLS-App-ID") {
      r.dtlsAppId = HexDecode(value);
    } else if (name == "X-DTLS-Session-ID") {
      r.dtlsSessionId = HexDecode(value);
    } else if (name == "X-DTLS-CipherSuite" || name == "X-DTLS12-CipherSuite") {
      CaptureCipher(r, name, value);
    }
  }
  r.prefixLen = NetmaskPrefix(r.netmask);
  return r;
}

std::string RedactHeaderValue(const std::string& name, const std::string& value) {
  // Only the values of headers known to carry nothing secret are logged; anything else, a
  // header this code has never seen included, appears by its length alone.
  static const char* const kPlain[] = {
      "X-CSTP-VERSION", "X-CSTP-MTU", "X-CSTP-BASE-MTU", "X-CSTP-NETMASK", "X-CSTP-DPD",
      "X-CSTP-KEEPALIVE", "X-CSTP-IDLE-TIMEOUT", "X-CSTP-SESSION-TIMEOUT",
      "X-CSTP-DISCONNECTED-TIMEOUT", "X-CSTP-LEASE-DURATION", "X-CSTP-REKEY-TIME",
      "X-CSTP-REKEY-METHOD", "X-CSTP-CONTENT-ENCODING", "X-CSTP-ADDRESS-TYPE",
      "X-CSTP-FULL-IPV6-CAPABILITY", "X-CSTP-TUNNEL-ALL-DNS", "X-CSTP-DYNDNS",
      "X-CSTP-DEFAULT-DOMAIN", "X-CSTP-BANNER", "X-CSTP-SMARTCARD-REMOVAL-DISCONNECT",
      "X-DTLS-PORT", "X-DTLS-DPD", "X-DTLS-KEEPALIVE", "X-DTLS-REKEY-TIME",
      "X-DTLS-REKEY-METHOD", "X-DTLS-CIPHERSUITE", "X-DTLS12-CIPHERSUITE", "X-DTLS-MTU",
      "X-DTLS-CONTENT-ENCODING", "SERVER", "DATE", "CONTENT-TYPE", "CONTENT-LENGTH",
      "CONNECTION", "CACHE-CONTROL", "PRAGMA", "X-FRAME-OPTIONS"};
  // Addresses: logged with their last octet hidden.
  static const char* const kAddresses[] = {"X-CSTP-ADDRESS", "X-CSTP-DNS", "X-CSTP-NBNS",
                                           "X-CSTP-SPLIT-INCLUDE", "X-CSTP-SPLIT-EXCLUDE",
                                           "X-CSTP-SPLIT-DNS"};
  // Compared in upper case, so the entries of both tables must be written in upper case to match.
  const std::string n = Upper(name);
  for (const char* k : kPlain) {
    if (n == k) return value;
  }
  for (const char* k : kAddresses) {
    if (n == k) {
      // MaskLastOctet returns a text without a dot unchanged, so such a value must not reach it.
      // That value, and one with a colon such as an IPv6 address, falls through to the length
      // alone.
      if (Has(value, ".") && !Has(value, ":")) return MaskLastOctet(value);
      break;
    }
  }
  return RedactedLen(value);
}

std::vector<uint8_t> HexDecode(const std::string& text) {
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') digits += c;
  if (digits.size() % 2) return {};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    int hi = nibble(digits[i]), lo = nibble(digits[i + 1]);
    // One bad digit discards the whole result, so a caller gets all bytes or none. "0A ff" gives
    // 0x0A and 0xFF.
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

uint32_t NetmaskPrefix(const std::string& netmask) {
  in_addr a{};
  if (inet_pton(AF_INET, netmask.c_str(), &a) != 1) return 32;
  uint32_t m = ntohl(a.s_addr);
  uint32_t n = 0;
  while (n < 32 && (m & (0x80000000u >> n))) ++n;
  return n;
}

std::string MaskLastOctet(const std::string& address) {
  size_t dot = address.rfind('.');
  if (dot == std::string::npos) return address;
  return address.substr(0, dot + 1) + "*";
}
