/*
 * Parses the header block of a CONNECT answer into a CstpResponse and prepares each header for the
 * log. The caller splits the received bytes at the blank line, checks the status line and hands
 * the block to ParseCstpHeaderBlock, which walks the lines once and fills one field per known
 * header. Hex values go through HexDecode and the netmask through NetmaskPrefix. The functions
 * keep no state between calls.
 */
#include "host/ssl/cstp_response.h"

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

// The last piece is added even when no LF follows it, so the final header is not lost although the
// block ends without a line break.
std::vector<std::string> SplitLines(const std::string& block) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = block.find('\n', start);
    std::string line = block.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Only one CR is removed, the one that belongs to the CRLF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Prefers a suite that names PSK over one that does not, and among the others one from the DTLS
// 1.2 header. The first value fills the empty field; after that, a plain suite from
// X-DTLS-CipherSuite changes nothing.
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
  // Finds the first separator only, so a later blank line within the tunnel data stays in
  // leftover.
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

bool CstpStatusAccepted(const std::string& s) { return s.size() > 2 && Has(s, "200"); }

CstpResponse ParseCstpHeaderBlock(const std::string& block) {
  CstpResponse r;
  std::vector<std::string> lines = SplitLines(block);
  r.statusLine = lines.empty() ? "" : lines[0];
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      r.headerLog += " [raw_no_colon]";
      continue;
    }
    std::string name = line.substr(0, colon);
    size_t v = line.find_first_not_of(' ', colon + 1);
    // A header with nothing but blanks after the colon yields an empty value and is still counted
    // and logged.
    std::string value = v == std::string::npos ? "" : line.substr(v);
    r.headerLog += " | " + name + "=" + RedactHeaderValue(name, value);
    r.headerCount++;
    if (name == "X-CSTP-Address") {
      r.clientAddress = value;
    } else if (name == "X-CSTP-Netmask") {
      r.netmask = value;
    } else if (name == "X-CSTP-DNS") {
      // The header may be repeated; each one adds a server, in the order received. For the
      // single-valued fields a later header replaces the earlier one.
      r.dnsServers.push_back(value);
    } else if (name == "X-CSTP-MTU") {
      // atoi gives 0 for text that does not start with a number, the same as an absent header.
      r.mtu = std::atoi(value.c_str());
    } else if (name == "X-DTLS-Port") {
      r.dtlsPort = std::atoi(value.c_str());
    } else if (name == "X-CSTP-DPD") {
      r.cstpDpd = std::atoi(value.c_str());
    } else if (name == "X-DTLS-DPD") {
      r.dtlsDpd = std::atoi(value.c_str());
    } else if (name == "X-DTLS-App-ID") {
      r.dtlsAppId = HexDecode(value);
    } else if (name == "X-DTLS-Session-ID") {
      r.dtlsSessionId = HexDecode(value);
    } else if (name == "X-DTLS-CipherSuite" || name == "X-DTLS12-CipherSuite") {
      CaptureCipher(r, name, value);
    }
  }
  // Waits for the end of the loop because the netmask may stand on any line.
  r.prefixLen = NetmaskPrefix(r.netmask);
  return r;
}

// Decides by keywords found anywhere in the upper-cased name. The first group that matches settles
// the result, so the order of the tests matters.
std::string RedactHeaderValue(const std::string& name, const std::string& value) {
  std::string n = Upper(name);
  auto any = [&n](std::initializer_list<const char*> ks) {
    for (const char* k : ks)
      if (Has(n, k)) return true;
    return false;
  };
  if (any({"CIPHER", "PORT", "MTU", "KEEPALIVE", "DPD", "VERSION", "REKEY", "ENCODING",
           "COMPRESS"}))
    return value;
  if (n == "X-CSTP-NETMASK") return value;
  // Must come before the address test: X-CSTP-ADDRESS-TYPE contains "ADDRESS" and X-CSTP-DYNDNS
  // contains "DNS", yet neither holds an address.
  if (any({"ADDRESS-TYPE", "FULL-IPV6", "DYNDNS", "LEASE", "TIMEOUT", "BANNER", "DOMAIN"}))
    return value;
  if (any({"SECRET", "SESSION-ID", "APP-ID", "COOKIE", "XML", "AUTH"})) return RedactedLen(value);
  if (any({"ADDRESS", "DNS", "NBNS", "SPLIT"})) {
    if (Has(value, ".") && !Has(value, ":")) return MaskLastOctet(value);
    return RedactedLen(value);
  }
  return value.size() <= 48 ? value : RedactedLen(value);
}

std::vector<uint8_t> HexDecode(const std::string& text) {
  std::string digits;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') digits += c;
  // Two digits make one byte, so an odd count cannot be decoded, and it also keeps digits[i + 1]
  // below within the string.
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
